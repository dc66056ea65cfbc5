// Shared pieces of the pipeline and processor tests: a scripted runner, scoped environment
// variables, metadata records and test signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "model_runner/model_interface.h"
#include "qelmodel/metadata.h"

namespace qel::testing {

// A runner that scales the spectrum by a fixed gain and returns a scripted speech probability
// per frame (the last one repeats), or none.
class ScriptedRunner final : public runner::EnhancementModelInterface {
 public:
  ScriptedRunner(model::ModelMetadata metadata, std::vector<float> probabilities,
                 float spectrum_gain = 1.0f)
      : metadata_(std::move(metadata)),
        probabilities_(std::move(probabilities)),
        gain_(spectrum_gain) {}

  const std::string& id() const override { return id_; }
  const model::ModelMetadata& metadata() const override { return metadata_; }

  runner::EnhancementOutput process(std::span<runner::Complex> spectrum) override {
    if (gain_ != 1.0f)
      for (auto& c : spectrum) c *= gain_;
    ++frames_;
    if (probabilities_.empty()) return std::optional<float>();
    const float p = probabilities_[std::min(next_, probabilities_.size() - 1)];
    ++next_;
    return std::optional<float>(p);
  }
  void reset() override { ++resets_; }

  // Restarts the script (a fresh runner's sequence).
  void rewind() { next_ = 0; }
  std::size_t frames() const { return frames_; }
  std::size_t resets() const { return resets_; }

 private:
  std::string id_ = "scripted";
  model::ModelMetadata metadata_;
  std::vector<float> probabilities_;
  float gain_;
  std::size_t next_ = 0;
  std::size_t frames_ = 0;
  std::size_t resets_ = 0;
};

// Sets (or removes, for nullopt) an environment variable for the scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline model::Duration seconds(double s) {
  const auto secs = static_cast<std::uint64_t>(s);
  return {secs, static_cast<std::uint32_t>(std::llround((s - static_cast<double>(secs)) * 1e9))};
}

// 16 kHz, fft 320, hop 160: the framing of the small enhancement models.
inline model::StftConfig stft_16k() {
  return {16000, 320, 320, model::WindowType::Hann, model::WindowSymmetry::Periodic, 160};
}

inline model::DynamicOaConfig mixer_config() {
  model::DynamicOaConfig c;
  c.smoothing_time = seconds(0.02);       // S = 320 samples at 16 kHz
  c.min_speech_duration = seconds(0.02);  // 2 hops
  c.hold_duration = seconds(0.1);         // window 20 hops, hold threshold 10
  c.vad_threshold_low_clip = 0.2f;
  c.vad_threshold_max = 0.6f;
  c.max_dry_wet = 1.0f;
  c.routing_vad_threshold = 0.65f;
  c.routing_duration = seconds(0.05);  // 5 hops at the model rate
  return c;
}

inline model::ModelMetadata enhancement_metadata(
    std::optional<model::DynamicOaConfig> mixer = std::nullopt, std::size_t lookahead = 0,
    std::optional<float> level = std::nullopt, std::optional<float> scale = std::nullopt) {
  model::EnhancementMetadata m;
  m.stft = stft_16k();
  m.lookahead_frames = lookahead;
  m.default_enhancement_level = level;
  m.enhancement_level_scale = scale;
  m.dynamic_oa = mixer;
  return model::ModelMetadata(m);
}

// Uniform noise in [-amplitude, amplitude), reproducible.
inline std::vector<float> noise(std::size_t n, float amplitude = 0.5f, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

inline std::vector<float> tone(std::size_t n, double frequency, std::uint32_t rate,
                               float amplitude = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / rate));
  return v;
}

// x delayed by d samples (zeros first), same length.
inline std::vector<float> delayed(const std::vector<float>& x, std::size_t d) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t i = d; i < x.size(); ++i) y[i] = x[i - d];
  return y;
}

}  // namespace qel::testing
