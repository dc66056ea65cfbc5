// One collection's metric points with their resource and attributes, ready to encode.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::telemetry {

using Attributes = std::vector<std::pair<std::string, std::string>>;

enum class InstrumentKind : std::uint8_t { Gauge, Counter };

struct Instrument {
  const char* name;
  InstrumentKind kind;
  bool integer;      // integer points (as_int) or real ones (as_double)
  const char* unit;  // empty for a dimensionless figure
  const char* description;
};

struct MetricPoint {
  const Instrument* instrument = nullptr;
  std::int64_t int_value = 0;
  double double_value = 0.0;
};

// The aggregation temporality values of the OTLP sum message.
enum class SumTemporality : std::uint8_t { Delta = 1, Cumulative = 2 };

struct MetricBatch {
  Attributes resource;
  std::string scope;
  Attributes attributes;  // carried by every point
  std::uint64_t time_ns = 0;
  std::uint64_t sum_start_ns = 0;  // start of the sums' aggregation window
  SumTemporality sum_temporality = SumTemporality::Cumulative;
  std::vector<MetricPoint> points;
};

// Points carry wall-clock time, as OTLP timestamps are.
inline std::uint64_t unix_time_ns() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

}  // namespace qel::telemetry
