/*
 * Folds one process call into the running aggregate. The fold works on a copy and changes neither
 * its input nor shared state, so a caller can repeat it for the same call with another previous
 * aggregate. Integer sums stop at their maximum instead of wrapping.
 */
#include "telemetry/telemetry_data.h"

#include <algorithm>
#include <limits>

#include "common/checked_math.h"

namespace qel::telemetry {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

// 480 samples at 48000 Hz give 10,000,000 ns. If mul_div yields no value, the budget is the
// largest number, and no call can count as late.
std::uint64_t call_budget_ns(std::uint32_t sample_rate, std::size_t block_size) {
  return mul_div(block_size, 1'000'000'000, sample_rate)
      .value_or(std::numeric_limits<std::uint64_t>::max());
}

OpenTelemetryData fold_call(const OpenTelemetryData* previous, const CallReport& report,
                            std::uint64_t elapsed_ns, bool dedicated_vad) {
  OpenTelemetryData d = previous != nullptr ? *previous : OpenTelemetryData{};
  const CallStatistics& c = report.call;
  d.calls = saturating_add(d.calls, 1);
  d.input_clipping = saturating_add(d.input_clipping, c.input_clipping);
  d.output_clipping = saturating_add(d.output_clipping, c.output_clipping);
  d.signal_energy += c.speech_energy;
  d.noise_energy += c.noise_energy;
  d.total_time_ns = saturating_add(d.total_time_ns, elapsed_ns);
  d.max_time_ns = std::max(d.max_time_ns, elapsed_ns);
  // A call that takes exactly its budget is still on time.
  const bool late = call_budget_ns(report.sample_rate, report.block_size) < elapsed_ns;
  d.realtime_violations = saturating_add(d.realtime_violations, late ? 1 : 0);
  d.speech_duration_ms = report.speech_ms;
  d.processed_duration_ms = report.processed_ms;
  d.dedicated_vad = dedicated_vad ? 1 : 0;
  d.sample_rate = report.sample_rate;
  d.block_size = report.block_size;
  d.output_delay = report.output_delay;
  d.enhancement_level = report.enhancement_level;
  d.bypass = report.bypass ? 1 : 0;
  return d;
}

}  // namespace qel::telemetry
