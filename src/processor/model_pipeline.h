// One hop of host-rate audio through dry delay, STFT, runner, inverse STFT and the wet/dry mix.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/aligned_buffer.h"
#include "common/failure.h"
#include "dsp/delay.h"
#include "dsp/vad_decision.h"
#include "dsp/virtual_rate_stft.h"
#include "model_runner/model_interface.h"
#include "processor/smart_mixer.h"
#include "qelmodel/metadata.h"
#include "telemetry/call_statistics.h"

namespace qel::engine {

// Per-call mixing inputs from the processor.
struct MixInputs {
  bool accumulate_energy = false;  // speech/noise energies for telemetry
  float energy_threshold = 1e-4f;  // mean power a wet hop needs to count as speech
  float level = 1.0f;              // enhancement level
  float wet_mix = 1.0f;            // level * the model's level scale
};

class ModelPipeline {
 public:
  static constexpr const char* kDisableRoutingVar = "QEL_DISABLE_SMART_MIXER_ROUTING";
  static constexpr const char* kSkipPostprocessingVar = "QEL_SKIP_MODEL_POSTPROCESSING";
  static constexpr const char* kLowClipVar = "QEL_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP";
  static constexpr const char* kThresholdMaxVar = "QEL_SMOOTH_MIXER_VAD_THRESHOLD_MAX";
  static constexpr const char* kMaxDryWetVar = "QEL_SMOOTH_MIXER_MAX_DRY_WET";
  static constexpr const char* kSmoothingTimeVar = "QEL_SMOOTH_MIXER_SMOOTHING_TIME";

  // Built at the model's native rate with no adapter latency, so the base delay is known
  // before the first initialise. The model's STFT configuration must be usable (rates and hop
  // checked by the caller).
  explicit ModelPipeline(const model::ModelMetadata& metadata);

  // Rebuilds the transform, the dry delay line and the mixer state for the host rate. Fails
  // (AudioConfigUnsupported) only when the delay line's size does not fit in memory; the
  // pipeline must then be initialised again before use.
  EngineStatus initialize(std::uint32_t host_rate, std::size_t adapter_latency);

  // One hop of fft-hop samples, in place: dry in, mixed out. When the runner fails, the hop is
  // left holding its dry samples (exactly what the delay-only step gives) and the runner's
  // failure is returned; the transform then lacks that frame's synthesis, so the caller resets
  // the runner and the signal state (reset_dsp) before the next hop.
  EngineStatus enhance(runner::EnhancementModelInterface& runner, std::span<float> hop,
                       const MixInputs& inputs, telemetry::CallStatistics& stats);
  // Detector models: one hop through the transform, the detector and the decision; the hop
  // itself is left unchanged. A failed frame, or a probability that is not finite (non-finite
  // input, or a network driven out of range), would leave its trace in the network's
  // recurrent state and the transform's overlap: both are cleared and the hop counts as no
  // speech. The runner's failure is returned.
  EngineStatus detect(runner::VadModelInterface& runner, std::span<const float> hop,
                      telemetry::CallStatistics& stats);
  // Picks up changed detector parameters; once per process call, before any hop.
  void refresh_detector() noexcept {
    if (vad_decision_) vad_decision_->refresh();
  }
  bool has_detector() const { return vad_decision_.has_value(); }
  const dsp::VadDecision* vad_decision() const { return vad_decision_ ? &*vad_decision_ : nullptr; }
  // The record the detector's contexts share; null for other kinds.
  std::shared_ptr<dsp::VadShared> vad_shared() const {
    return vad_decision_ ? vad_decision_->shared() : nullptr;
  }

  // The hop through the dry delay line only (the network does not run). The transform's frame
  // misses this hop, so the wet hops that follow fade in from the dry signal.
  void delay_only(std::span<float> hop) {
    dry_delay_.process(hop);
    fade_in_from_dry();
  }
  // After a clean start of the network mid-stream (a resume after dry hops): the first wet hops
  // lack the frames before it (one frame of overlap and the look-ahead), which would come out as
  // a dropout. Those hops are replaced by their dry hops, then one hop ramps from dry to wet.
  void fade_in_from_dry() { fade_hops_ = priming_hops_ + 1; }

  // Clears the signal state: transform buffers, mixer decisions and gain, routing, the
  // detector's decision and its published result, and any fade from dry. The dry delay line
  // keeps running.
  void reset_dsp();
  // Empties the dry delay line and refills its initial zeros.
  void clear_dry_delay() { dry_delay_.clear(); }

  std::size_t fft_size() const { return transform_->fft_size(); }     // N_h
  std::size_t hop_size() const { return transform_->hop_size(); }     // H_h
  std::size_t lookahead_frames() const { return lookahead_frames_; }  // K
  std::size_t dry_delay() const { return dry_delay_.delay(); }        // D_p
  // N_h - H_h + K * H_h: the pipeline's share of the reported delay, for every kind.
  std::size_t algorithmic_delay() const { return algorithmic_delay_; }
  std::span<std::complex<float>> spectrum() { return {spectrum_.data(), spectrum_.size()}; }
  dsp::VirtualRateStft& transform() { return *transform_; }

  bool has_smart_mixer() const { return smart_mixer_.has_value(); }
  const SmartMixer* smart_mixer() const { return smart_mixer_ ? &*smart_mixer_ : nullptr; }
  bool routing_disabled() const { return routing_disabled_; }
  bool postprocessing_skipped() const { return postprocessing_skipped_; }
  bool routing_latched() const { return routing_latched_; }
  std::uint32_t routing_count() const { return routing_count_; }
  std::uint32_t routing_counter() const { return routing_counter_; }
  float routing_threshold() const { return routing_threshold_; }

 private:
  void mix(std::span<const float> wet, std::span<float> out, std::optional<float> probability,
           const MixInputs& inputs);
  // Replaces the mixed hop by dry_copy_ while more than one fade hop is left, then ramps from
  // it on the last.
  void apply_fade(std::span<float> hop);

  model::StftConfig stft_;
  std::size_t lookahead_frames_ = 0;
  bool no_dry_delay_ = false;
  std::optional<model::DynamicOaConfig> mixer_config_;
  std::optional<SmartMixer> smart_mixer_;
  bool routing_disabled_ = false;
  bool postprocessing_skipped_ = false;
  std::uint32_t routing_counter_ = 0;
  float routing_threshold_ = 0.65f;
  std::uint32_t routing_count_ = 10;
  bool routing_latched_ = false;

  std::optional<dsp::VirtualRateStft> transform_;
  dsp::Delay<float> dry_delay_;
  std::size_t algorithmic_delay_ = 0;
  AlignedBuffer<std::complex<float>> spectrum_;
  AlignedBuffer<float> hop_buffer_;
  AlignedBuffer<float> dry_copy_;  // the dry hop while fading in
  std::size_t priming_hops_ = 0;   // ceil((N_h - H_h) / H_h) + K
  std::size_t fade_hops_ = 0;      // left to fade: the last one ramps, those before it are dry
  std::optional<dsp::VadDecision> vad_decision_;
};

// A decimal floating-point number spanning the whole text (optional sign, digits with optional
// fraction and exponent, or inf / infinity / nan); nothing for anything else, out-of-range
// magnitudes included.
std::optional<float> parse_decimal_float(std::string_view text);

}  // namespace qel::engine
