// The smart mixer: the model's own speech probability gates the enhanced output, so the output
// fades out while no speech is present.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/vad_decision.h"

namespace qel::engine {

// Mixer values after the environment overrides, durations in seconds.
struct SmartMixerSettings {
  float smoothing_seconds = 0.0f;
  float min_speech_seconds = 0.0f;
  float hold_seconds = 0.0f;
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
};

// Nearest integer with halves away from zero; negative and NaN give 0, large values saturate.
using dsp::round_to_hops;
std::int32_t round_to_i32(float x);
// max that ignores a NaN operand (NaN only when both are NaN).
float max_ignoring_nan(float a, float b);

class SmartMixer {
 public:
  static constexpr std::size_t kHistoryLength = dsp::HoldDecision::kHistoryLength;

  // Derives the per-rate state and clears all decisions, the gain and the ramp.
  void configure(const SmartMixerSettings& settings, std::uint32_t host_rate, std::size_t host_hop);

  // Wet weight = level * max_dry_wet; threshold = max(sqrt(level) * vad_threshold_max,
  // vad_threshold_low_clip). A threshold that moved clears the decision state.
  void update_level(float level);
  // One hop's speech decision from the detector probability; restarts the gain ramp.
  void decide(float probability);
  // out[i] = gain-ramped (w * wet[i] + (1 - w) * out[i]); out holds the dry signal on entry.
  void mix(std::span<const float> wet, std::span<float> out);

  // Clears the decision state and stops the ramp at gain 0.
  void reset();
  void clear_decisions();

  std::size_t window() const { return hold_.window(); }
  std::size_t min_speech_hops() const { return hold_.min_speech_hops(); }
  std::size_t hold_threshold() const { return hold_.hold_threshold(); }
  std::int32_t ramp_length() const { return ramp_length_; }
  float ramp_coefficient() const { return ramp_coefficient_; }
  float threshold() const { return threshold_; }
  float wet_weight() const { return wet_weight_; }
  float gain() const { return gain_; }
  float target_gain() const { return target_gain_; }
  bool detected() const { return hold_.detected(); }
  const SmartMixerSettings& settings() const { return settings_; }

 private:
  SmartMixerSettings settings_;
  dsp::HoldDecision hold_;
  float threshold_ = 0.0f;
  float wet_weight_ = 0.0f;
  float gain_ = 0.0f;
  float target_gain_ = 0.0f;
  std::int32_t ramp_length_ = 0;
  std::int32_t ramp_remaining_ = 0;
  float ramp_coefficient_ = 0.0f;
};

}  // namespace qel::engine
