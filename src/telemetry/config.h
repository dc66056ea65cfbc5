// Effective export settings: the environment first, then the instance's own settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/call_statistics.h"

namespace qel::telemetry {

inline constexpr const char* kEnableVar = "QEL_SDK_OTEL_ENABLE";
inline constexpr const char* kSnrThresholdVar = "QEL_SDK_OTEL_SNR_SPEECH_THRESHOLD";
inline constexpr std::chrono::milliseconds kDefaultExportInterval{60'000};
inline constexpr float kDefaultSnrThreshold = 1e-4f;  // -40 dB as a power ratio

struct OpenTelemetryConfig {
  bool enable = false;
  std::optional<std::string> session_id;
  std::chrono::milliseconds export_interval = kDefaultExportInterval;
  float snr_speech_threshold = kDefaultSnrThreshold;

  static OpenTelemetryConfig default_from_env();
  // The instance's settings win over the environment for enable, session id and interval.
  void apply(const SessionSettings& settings);
};

// The power ratio of a threshold in dB given as decimal text; nothing for anything else.
std::optional<float> snr_threshold_from_db_text(std::string_view text);

enum class Protocol : std::uint8_t { Protobuf, Json };
enum class Compression : std::uint8_t { None, Gzip };
// Which instruments export deltas: cumulative keeps every sum cumulative; delta and lowmemory
// both make synchronous monotonic counters (the only sums here) delta.
enum class Temporality : std::uint8_t { Cumulative, Delta, LowMemory };

struct ExporterConfig {
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10'000};
  Protocol protocol = Protocol::Protobuf;
  Compression compression = Compression::None;
  Temporality temporality = Temporality::Cumulative;
  std::string ca_file;  // SSL_CERT_FILE; empty: the system trust store
};

// The exporter settings from the standard OTLP variables (per-signal ones first), or the reason
// no exporter can be built (an unsupported protocol or compression).
struct ExporterConfigResult {
  std::optional<ExporterConfig> config;
  std::string error;
};
ExporterConfigResult exporter_config_from_env();

// "k1=v1,k2=v2" with percent-encoded values, as the OTLP header and resource variables use;
// entries without a key or with control characters are skipped.
std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text);

}  // namespace qel::telemetry
