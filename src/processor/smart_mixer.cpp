/*
 * Blends wet and dry audio per sample, then scales the blend by a gain that glides towards 1 on
 * detected speech and 0 otherwise. Configuring turns times in seconds into hop and sample counts
 * at the host rate. Each decision restarts the ramp that mixing then consumes, so a hop's decision
 * has to precede its mix to affect it.
 */
#include "processor/smart_mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::engine {

// The negated test sends NaN to 0 along with negatives; the upper bound is checked before the
// cast, which would be undefined from 2^31 up.
std::int32_t round_to_i32(float x) {
  if (!(x > 0.0f)) return 0;
  const float r = std::round(x);
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

void SmartMixer::configure(const SmartMixerSettings& settings, std::uint32_t host_rate,
                           std::size_t host_hop) {
  settings_ = settings;
  const float rate = static_cast<float>(host_rate);
  const float hop = static_cast<float>(host_hop);
  hold_.set_window(
      dsp::HoldDecision::window_for(round_to_hops(settings.hold_seconds * rate / hop)));
  hold_.set_min_speech_hops(round_to_hops(settings.min_speech_seconds * rate / hop));
  threshold_ = max_ignoring_nan(settings.vad_threshold_max, settings.vad_threshold_low_clip);
  wet_weight_ = settings.max_dry_wet;
  clear_decisions();
  gain_ = 0.0f;
  target_gain_ = 0.0f;
  ramp_remaining_ = 0;
  ramp_length_ = round_to_i32(settings.smoothing_seconds * rate);
  // A ramp of S samples covers 99 % of the distance to the target.
  ramp_coefficient_ = std::pow(0.01f, 1.0f / static_cast<float>(ramp_length_));
}

void SmartMixer::update_level(float level) {
  wet_weight_ = level * settings_.max_dry_wet;
  const float t = max_ignoring_nan(std::sqrt(level) * settings_.vad_threshold_max,
                                   settings_.vad_threshold_low_clip);
  // Relative slack, so rounding noise in the level does not wipe the hold history.
  const float tolerance = 0x1p-18f * std::max(std::fabs(t), std::fabs(threshold_));
  if (std::fabs(t - threshold_) > tolerance) {
    threshold_ = t;
    clear_decisions();
  }
}

void SmartMixer::decide(float probability) {
  const bool detected = hold_.step(probability > threshold_);
  target_gain_ = detected ? 1.0f : 0.0f;
  ramp_remaining_ = ramp_length_;
}

void SmartMixer::mix(std::span<const float> wet, std::span<float> out) {
  const float w = wet_weight_;
  const float a = ramp_coefficient_;
  for (std::size_t i = 0; i < out.size(); ++i) {
    float m = w * wet[i] + (1.0f - w) * out[i];
    // With S = 0 no ramp ever runs, so the gain keeps its value (0 after a reset): a model
    // without smoothing stays silent rather than switching hard on the first sample.
    if (ramp_remaining_ > 0) {
      --ramp_remaining_;
      // The last step lands exactly on the target: from 0 to 1 with S = 2, a is 0.1 and the gain
      // goes 0.9, then 1.
      gain_ = ramp_remaining_ == 0 ? target_gain_ : gain_ * a + (1.0f - a) * target_gain_;
    }
    out[i] = m * gain_;
  }
}

// The old target gain can stay, as mixing ignores it until the next decision replaces it.
void SmartMixer::reset() {
  clear_decisions();
  gain_ = 0.0f;
  ramp_remaining_ = 0;
}

void SmartMixer::clear_decisions() { hold_.clear(); }

}  // namespace qel::engine
