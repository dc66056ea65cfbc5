/*
 * Builds telemetry settings from environment variables. default_from_env gives a starting
 * OpenTelemetryConfig, and apply then lays a session's own settings over it, so apply has to come
 * second. exporter_config_from_env stands apart and gathers the transport options, returning
 * either a config or an error text. A malformed timeout or threshold falls back to a default,
 * while an unsupported protocol or compression rejects the whole exporter configuration.
 */
#include "telemetry/config.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/env.h"
#include "telemetry/percent_decode.h"

namespace qel::telemetry {

namespace {

std::optional<std::string> first_env(const char* specific, const char* general) {
  if (std::optional<std::string> v = env_var(specific)) return v;
  return env_var(general);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_control(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string metrics_endpoint() {
  if (std::optional<std::string> v = env_var("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT");
      v && !v->empty()) {
    return *v;
  }
  if (std::optional<std::string> v = env_var("OTEL_EXPORTER_OTLP_ENDPOINT"); v && !v->empty()) {
    // The general endpoint is a base, so the metrics path is appended without doubling a slash;
    // the metrics-specific one above is used as given.
    return v->back() == '/' ? *v + "v1/metrics" : *v + "/v1/metrics";
  }
  return "http://localhost:4318/v1/metrics";
}

}  // namespace

// Converts decibels to a linear power ratio: 10 gives 10.0, 0 gives 1.0 and -10 gives 0.1. The
// whole text must parse, so "10dB" is refused, and the finite check is needed because from_chars
// accepts "inf" and "nan".
std::optional<float> snr_threshold_from_db_text(std::string_view text) {
  double db = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(db)) {
    return std::nullopt;
  }
  return static_cast<float>(std::pow(10.0, db / 10.0));
}

OpenTelemetryConfig OpenTelemetryConfig::default_from_env() {
  OpenTelemetryConfig c;
  const std::optional<std::string> enable = env_var(kEnableVar);
  c.enable = enable && *enable == "1";
  if (std::optional<std::string> db = env_var(kSnrThresholdVar)) {
    c.snr_speech_threshold = snr_threshold_from_db_text(*db).value_or(kDefaultSnrThreshold);
  }
  return c;
}

void OpenTelemetryConfig::apply(const SessionSettings& settings) {
  if (settings.enable) enable = *settings.enable;
  if (settings.session_id) session_id = settings.session_id;
  // Zero stands for "not given", so it leaves the interval unchanged.
  if (settings.export_interval_ms != 0) {
    export_interval = std::chrono::milliseconds(settings.export_interval_ms);
  }
}

std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // On the last entry comma is npos and npos + 1 wraps to 0, so without this case the same text
    // would be parsed forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting and trimming come before decoding, so an encoded comma or space stays part of the
    // value. Only the first '=' separates: "k=a=b" gives "a=b".
    std::string key = percent_decode(trim(entry.substr(0, eq)));
    std::string value = percent_decode(trim(entry.substr(eq + 1)));
    // A decoded line break would let a value write headers of its own.
    if (key.empty() || has_control(key) || has_control(value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

ExporterConfigResult exporter_config_from_env() {
  ExporterConfig c;
  c.endpoint = metrics_endpoint();
  if (std::optional<std::string> h =
          first_env("OTEL_EXPORTER_OTLP_METRICS_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    c.headers = parse_key_value_list(*h);
  }
  if (std::optional<std::string> t =
          first_env("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), ms);
    // A text such as "10s" parses to 10 but stops early, so it is ignored and the default stays.
    if (ec == std::errc() && end == t->data() + t->size())
      c.timeout = std::chrono::milliseconds(ms);
  }
  if (std::optional<std::string> p =
          first_env("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL")) {
    if (*p == "http/json") {
      c.protocol = Protocol::Json;
    } else if (*p != "http/protobuf") {
      return {std::nullopt, "unsupported OTLP protocol: " + *p};
    }
  }
  if (std::optional<std::string> z =
          first_env("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    // An empty value leaves the default here, whereas an empty protocol above is refused.
    if (*z == "gzip") {
      c.compression = Compression::Gzip;
    } else if (!z->empty() && *z != "none") {
      return {std::nullopt, "compression " + *z + " is not available"};
    }
  }
  if (std::optional<std::string> t = env_var("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE")) {
    // The preference is case-insensitive; anything unknown keeps cumulative.
    for (char& ch : *t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (*t == "delta") c.temporality = Temporality::Delta;
    if (*t == "lowmemory") c.temporality = Temporality::LowMemory;
  }
  if (std::optional<std::string> ca = env_var("SSL_CERT_FILE"); ca && !ca->empty()) c.ca_file = *ca;
  return {std::move(c), {}};
}

}  // namespace qel::telemetry
