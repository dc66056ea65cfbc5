// The running aggregate the audio path publishes for the export side, and how a call folds in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "telemetry/call_statistics.h"

namespace qel::telemetry {

// What the reader takes covers exactly the calls since its previous read; the durations and the
// configuration fields are the state at the newest of those calls.
struct OpenTelemetryData {
  std::uint64_t calls = 0;
  std::uint64_t speech_duration_ms = 0;  // session-cumulative
  std::uint64_t input_clipping = 0;
  std::uint64_t output_clipping = 0;
  double signal_energy = 0.0;
  double noise_energy = 0.0;
  std::uint64_t total_time_ns = 0;
  std::uint64_t max_time_ns = 0;
  std::uint64_t realtime_violations = 0;
  std::uint64_t processed_duration_ms = 0;  // session-cumulative
  std::uint8_t dedicated_vad = 0;
  std::uint64_t sample_rate = 0;
  std::uint64_t block_size = 0;
  std::uint64_t output_delay = 0;
  float enhancement_level = 0.0f;
  std::uint8_t bypass = 0;
};

// The time a call of the configured block may take: block size / sample rate, in whole ns.
std::uint64_t call_budget_ns(std::uint32_t sample_rate, std::size_t block_size);

// One call on top of `previous` (nothing: the call alone). Sums add, the maximum takes the
// larger; durations, configuration, level and bypass take this call's values.
OpenTelemetryData fold_call(const OpenTelemetryData* previous, const CallReport& report,
                            std::uint64_t elapsed_ns, bool dedicated_vad);

}  // namespace qel::telemetry
