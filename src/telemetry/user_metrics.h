// One session's metric pipeline: the instruments, their state between collections and the batch
// each collection hands to the exporter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "telemetry/config.h"
#include "telemetry/metric_batch.h"
#include "telemetry/telemetry_data.h"
#include "telemetry/updater.h"

namespace qel::telemetry {

inline constexpr const char* kSdkVersion = "0.22.0";
inline constexpr const char* kServiceName = "qel-sdk";
inline constexpr const char* kMeterName = "qel_usage";

// Who the points belong to: resource and per-point attributes.
struct SessionIdentity {
  std::string session_id;
  std::string model_id;  // empty: "unknown"
};

// The resource: OTEL_RESOURCE_ATTRIBUTES, with service.name set to the SDK's name.
Attributes resource_from_env();
// A random identifier (UUID version 4 text) for a session that was given none.
std::string generate_session_id();

class UserMetrics {
 public:
  UserMetrics(const SessionIdentity& identity, Temporality temporality, std::uint64_t start_ns);

  // One collection: takes the aggregate of the calls since the previous one and records it.
  // Gauges appear only when a call was published; counters as their temporality says.
  MetricBatch collect(SharedReader& reader, std::uint64_t now_ns);
  // The outcome of exporting the last collected batch: a delta not delivered goes out again
  // with the next one, so no count is lost.
  void exported(bool ok);

  static const std::array<Instrument, 15>& instruments();

 private:
  struct CounterState {
    std::uint64_t total = 0;
    std::uint64_t acked = 0;  // delta: the total the collector has
    std::uint64_t sent = 0;   // the total in the batch in flight
    bool recorded = false;    // ever recorded (cumulative) / recorded since acked (delta)
  };
  static void add_counter(CounterState& c, std::uint64_t added);
  // The counter's point, if it was ever recorded (cumulative) or has undelivered counts (delta).
  void counter_point(std::size_t instrument, MetricBatch& batch);

  Attributes resource_;
  Attributes attributes_;
  bool delta_ = false;
  std::uint64_t start_ns_ = 0;
  std::uint64_t acked_ns_ = 0;  // delta: end of the last delivered window
  std::uint64_t pending_ns_ = 0;
  std::array<CounterState, 3> counters_{};
};

}  // namespace qel::telemetry
