// What one process call measured, handed from the audio path to telemetry.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qel::telemetry {

// Samples of magnitude 1.0 or more count as clipped.
inline std::size_t count_clipped(std::span<const float> samples) {
  std::size_t n = 0;
  for (float v : samples) n += std::fabs(v) >= 1.0f ? 1 : 0;
  return n;
}

// Gathered while a call runs; zeroed at its start.
struct CallStatistics {
  std::uint64_t processed_samples = 0;
  std::uint64_t bypassed_samples = 0;
  std::uint64_t speech_samples = 0;
  std::uint64_t input_clipping = 0;
  std::uint64_t output_clipping = 0;
  double speech_energy = 0.0;
  double noise_energy = 0.0;
};

// The record a call closes with: its own statistics plus the instance's running state.
struct CallReport {
  CallStatistics call;
  std::uint64_t processed_ms = 0;  // session-cumulative, at the current rate
  std::uint64_t bypassed_ms = 0;
  std::uint64_t speech_ms = 0;
  std::uint32_t sample_rate = 0;
  std::size_t block_size = 0;
  std::size_t output_delay = 0;
  float enhancement_level = 0.0f;
  bool bypass = false;
};

// Per-instance export settings as the caller gave them; absent fields come from the environment.
struct SessionSettings {
  std::optional<bool> enable;
  std::optional<std::string> session_id;
  std::uint32_t export_interval_ms = 0;  // 0 keeps the default interval
};

}  // namespace qel::telemetry
