// Settings from the environment and the instance, and the exporter's standard variables.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "processor/test_support.h"
#include "telemetry/config.h"
#include "telemetry/executor.h"

namespace qel::telemetry {
namespace {

using qel::testing::ScopedEnv;
using std::chrono::milliseconds;

// Two sources decide: the environment gives the starting value, and a value set on the instance
// replaces it in either direction. The last three cases show this: false wins over "1", and true
// wins over an unset variable and over "0".
TEST(OpenTelemetryConfig, EnabledOnlyByTheSingleCharacterOne) {
  struct Case {
    std::optional<std::string> env;
    std::optional<bool> instance;
    bool enabled;
  };
  for (const Case& c : {Case{"1", {}, true}, Case{"true", {}, false}, Case{"11", {}, false},
                        Case{"1 ", {}, false}, Case{"", {}, false}, Case{{}, {}, false},
                        Case{"1", false, false}, Case{{}, true, true}, Case{"0", true, true}}) {
    ScopedEnv env(kEnableVar, c.env);
    // The order matters: apply() works on top of what was read from the environment, so the
    // instance has the last word.
    OpenTelemetryConfig config = OpenTelemetryConfig::default_from_env();
    SessionSettings s;
    s.enable = c.instance;
    config.apply(s);
    EXPECT_EQ(config.enable, c.enabled) << c.env.value_or("(unset)");
  }
}

// The same config takes both apply() calls: settings left at their defaults must change nothing,
// and filled ones must then replace the interval and the session id.
TEST(OpenTelemetryConfig, IntervalAndSessionId) {
  OpenTelemetryConfig config;
  SessionSettings s;
  config.apply(s);
  EXPECT_EQ(config.export_interval, milliseconds(60'000)) << "0 keeps the default";
  EXPECT_FALSE(config.session_id);
  s.export_interval_ms = 5'000;
  s.session_id = "abc";
  config.apply(s);
  EXPECT_EQ(config.export_interval, milliseconds(5'000));
  EXPECT_EQ(config.session_id, "abc");
}

TEST(OpenTelemetryConfig, SpeechThresholdInDecibels) {
  struct Case {
    std::optional<std::string> env;
    float ratio;
  };
  for (const Case& c : {Case{{}, 1e-4f}, Case{"-40", 1e-4f}, Case{"-30", 1e-3f}, Case{"0", 1.0f},
                        Case{"-2.5e1", 10.0f * 1e-4f * 3.16227766f}, Case{"abc", 1e-4f},
                        Case{"-30dB", 1e-4f}, Case{"", 1e-4f}, Case{"nan", 1e-4f}}) {
    ScopedEnv env(kSnrThresholdVar, c.env);
    // The tolerance scales with the expected ratio: 1e-4 is checked to within 1e-9, where a fixed
    // tolerance suited to 1.0 would be far too loose.
    EXPECT_NEAR(OpenTelemetryConfig::default_from_env().snr_speech_threshold, c.ratio,
                c.ratio * 1e-5f)
        << c.env.value_or("(unset)");
  }
}

// The result is random, so the bounds are checked over many draws. For 5 s the upper one is 5 * 7
// / 4 = 8.75 s, and the wait is never shorter than the period.
TEST(UpwardJitter, BetweenThePeriodAndSevenQuartersOfIt) {
  const auto period = std::chrono::seconds(5);
  for (int i = 0; i < 1000; ++i) {
    const auto d = upward_jitter(period);
    ASSERT_GE(d, period);
    ASSERT_LE(d, std::chrono::milliseconds(8750));
  }
}

// Holds the exporter's variables unset, so that settings on the machine running the tests cannot
// change the defaults. Declare it first in a test: locals are destroyed in reverse order, so it
// outlives the variables set after it.
struct OtlpEnv {
  ScopedEnv a{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", std::nullopt};
  ScopedEnv b{"OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt};
  ScopedEnv c{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", std::nullopt};
  ScopedEnv d{"OTEL_EXPORTER_OTLP_PROTOCOL", std::nullopt};
  ScopedEnv e{"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", std::nullopt};
  ScopedEnv f{"OTEL_EXPORTER_OTLP_COMPRESSION", std::nullopt};
  ScopedEnv g{"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", std::nullopt};
  ScopedEnv h{"OTEL_EXPORTER_OTLP_TIMEOUT", std::nullopt};
  ScopedEnv i{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", std::nullopt};
  ScopedEnv j{"OTEL_EXPORTER_OTLP_METRICS_HEADERS", std::nullopt};
  ScopedEnv k{"OTEL_EXPORTER_OTLP_HEADERS", std::nullopt};
  ScopedEnv l{"SSL_CERT_FILE", std::nullopt};
};

TEST(ExporterConfig, Endpoint) {
  OtlpEnv clean;
  EXPECT_EQ(exporter_config_from_env().config->endpoint, "http://localhost:4318/v1/metrics");
  // The general endpoint is a base to which v1/metrics is added. The next case ends in a slash,
  // which must not be doubled.
  ScopedEnv base("OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example:4318");
  EXPECT_EQ(exporter_config_from_env().config->endpoint, "https://c.example:4318/v1/metrics");
  ScopedEnv slash("OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example/otlp/");
  EXPECT_EQ(exporter_config_from_env().config->endpoint, "https://c.example/otlp/v1/metrics");
  // The general endpoint is still set at this point, so this also shows that the metrics variable
  // takes precedence.
  ScopedEnv specific("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://h:1/custom");
  EXPECT_EQ(exporter_config_from_env().config->endpoint, "http://h:1/custom") << "used as given";
}

TEST(ExporterConfig, ProtocolCompressionTimeoutTemporality) {
  OtlpEnv clean;
  // With nothing set, these are the exporter's built-in defaults.
  ExporterConfig d = *exporter_config_from_env().config;
  EXPECT_EQ(d.protocol, Protocol::Protobuf);
  EXPECT_EQ(d.compression, Compression::None);
  EXPECT_EQ(d.timeout, milliseconds(10'000));
  EXPECT_EQ(d.temporality, Temporality::Cumulative);
  EXPECT_TRUE(d.ca_file.empty());
  {
    ScopedEnv p("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
    ScopedEnv z("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
    ScopedEnv t("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");
    ScopedEnv tp("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "delta");
    ScopedEnv ca("SSL_CERT_FILE", "/etc/corp/roots.pem");
    const ExporterConfig c = *exporter_config_from_env().config;
    EXPECT_EQ(c.protocol, Protocol::Json);
    EXPECT_EQ(c.compression, Compression::Gzip);
    EXPECT_EQ(c.timeout, milliseconds(2'500));
    EXPECT_EQ(c.temporality, Temporality::Delta);
    EXPECT_EQ(c.ca_file, "/etc/corp/roots.pem");
    // The per-signal variable wins.
    ScopedEnv mp("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf");
    ScopedEnv mz("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "none");
    // The general variables still ask for http/json and gzip here, so the defaults come back only
    // because the metrics variables override them.
    EXPECT_EQ(exporter_config_from_env().config->protocol, Protocol::Protobuf);
    EXPECT_EQ(exporter_config_from_env().config->compression, Compression::None);
  }
  for (const char* bad : {"zstd", "deflate"}) {
    ScopedEnv z("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", bad);
    // An unsupported compression gives no config at all instead of falling back to none, and the
    // error must quote the value so that a user can find it.
    const ExporterConfigResult r = exporter_config_from_env();
    EXPECT_FALSE(r.config);
    EXPECT_NE(r.error.find(bad), std::string::npos) << r.error;
  }
  // Both spellings must be accepted, so the comparison ignores case.
  for (const char* low : {"LowMemory", "lowmemory"}) {
    ScopedEnv t("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", low);
    EXPECT_EQ(exporter_config_from_env().config->temporality, Temporality::LowMemory);
  }
  // The protocol behaves like compression: an unsupported value leaves the result without a
  // config.
  ScopedEnv grpc("OTEL_EXPORTER_OTLP_PROTOCOL", "grpc");
  EXPECT_FALSE(exporter_config_from_env().config);
}

TEST(ExporterConfig, HeaderListDecodesValuesAndDropsLineBreaks) {
  // Six entries go in and three come out. Spaces around key and value are trimmed and %20 is
  // decoded. An entry with no key or no equals sign is dropped, and so is c, whose decoded line
  // break would start a new header line. The invalid escape %zz is kept as written.
  const auto h = parse_key_value_list(" a = 1 ,b=x%20y,=novalue,broken,c=%0D%0Aevil: 1,d=%zz");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"b", "x y"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"d", "%zz"}));
}

}  // namespace
}  // namespace qel::telemetry
