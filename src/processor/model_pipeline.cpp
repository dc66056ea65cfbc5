#include "processor/model_pipeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/failure.h"

namespace qel::engine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so b must already be lower case. The folding covers ASCII
// letters and ignores the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// digits [. digits] [e [sign] digits], at least one mantissa digit.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point count, so "5." and ".5" pass while "." fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over refuses the text: "1.5e-3" is consumed whole, "1.5x" stops at the x.
  return i == s.size();
}

// An override variable's value, or the model's when the variable is absent, does not parse or
// is not finite (a NaN or infinite weight would turn every output sample into NaN).
float override_value(const char* name, float model_value) {
  const std::optional<std::string> text = env_var(name);
  if (!text) return model_value;
  const std::optional<float> v = parse_decimal_float(*text);
  return v && std::isfinite(*v) ? *v : model_value;
}

// Size arithmetic that records an overflow instead of wrapping.
struct CheckedSize {
  // Stays set once raised, so a chain of sums and products needs one test at its end. Until that
  // test passes, the results may have wrapped.
  bool overflow = false;
  std::size_t add(std::size_t a, std::size_t b) {
    std::size_t r = 0;
    overflow |= __builtin_add_overflow(a, b, &r);
    return r;
  }
  std::size_t mul(std::size_t a, std::size_t b) {
    std::size_t r = 0;
    overflow |= __builtin_mul_overflow(a, b, &r);
    return r;
  }
};

// Eight running sums: a single one would wait on the previous add at every sample.
float sum_of_squares(std::span<const float> x) {
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= x.size(); i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += x[i + j] * x[i + j];
  }
  // The tail that fills no group of eight goes to lane 0: of 20 samples, 16 are spread over the
  // lanes in two rounds and the last 4 land here.
  for (; i < x.size(); ++i) lanes[0] += x[i] * x[i];
  float sum = 0.0f;
  for (float v : lanes) sum += v;
  return sum;
}

// These kinds yield scores or a voiceprint instead of audio, so no dry signal has to be aligned
// with an output.
bool has_no_dry_delay(model::ModelKind kind) {
  return kind == model::ModelKind::Vad || kind == model::ModelKind::Analysis ||
         kind == model::ModelKind::Enrollment;
}

}  // namespace

// The sign is taken off by hand because std::from_chars accepts no leading plus. A second sign, as
// in "+-5", then fails the grammar check.
std::optional<float> parse_decimal_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  float value = 0.0f;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<float>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<float>::quiet_NaN();
  } else {
    // The grammar is checked first because from_chars would stop quietly at trailing text and
    // knows further spellings of NaN. A well-formed number outside the float range, such as
    // "1e99", is still refused by the error code below.
    if (!is_decimal_number(text)) return std::nullopt;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

ModelPipeline::ModelPipeline(const model::ModelMetadata& metadata)
    : stft_(metadata.stft()),
      lookahead_frames_(metadata.lookahead_frames()),
      no_dry_delay_(has_no_dry_delay(metadata.kind())),
      routing_disabled_(env_var(kDisableRoutingVar).has_value()),
      postprocessing_skipped_(env_var(kSkipPostprocessingVar).has_value()) {
  if (const model::DynamicOaConfig* cfg = metadata.dynamic_oa()) {
    mixer_config_ = *cfg;
    smart_mixer_.emplace();
    routing_threshold_ = cfg->routing_vad_threshold;
    // Counted in hops at the model's native rate, once: the routing phase lasts the same time
    // at every host rate.
    const std::size_t hops =
        round_to_hops(cfg->routing_duration.as_secs_f32() * static_cast<float>(stft_.sample_rate) /
                      static_cast<float>(stft_.hop_size));
    // A routing duration of 2 s at 16000 Hz with a hop of 160 gives 200 hops. The cap keeps a huge
    // duration from wrapping to a short one.
    routing_count_ = static_cast<std::uint32_t>(
        std::min<std::size_t>(hops, std::numeric_limits<std::uint32_t>::max()));
  }
  if (const auto* vad = metadata.get_if<model::VadMetadata>()) {
    auto shared = std::make_shared<dsp::VadShared>(
        vad->vad.speech_hold_duration.as_secs_f32(), vad->vad.minimum_speech_duration.as_secs_f32(),
        vad->vad.sensitivity, stft_.sample_rate, stft_.hop_size);
    vad_decision_.emplace(std::move(shared), stft_.sample_rate, stft_.hop_size);
  }
  // Comes last because initialize() also configures the mixer and the decision created above. The
  // pipeline is thus set up at the model's rate before a host rate is known.
  QEL_CHECK(initialize(stft_.sample_rate, 0).ok(), "pipeline delay does not fit in memory");
}

EngineStatus ModelPipeline::initialize(std::uint32_t host_rate, std::size_t adapter_latency) {
  // Built aside first so a failure leaves the previous transform in place.
  dsp::VirtualRateStft fresh(stft_, host_rate, stft_.sample_rate);
  const std::size_t n = fresh.fft_size();
  const std::size_t h = fresh.hop_size();
  CheckedSize c;
  const std::size_t delay = c.add(n - h, c.mul(lookahead_frames_, h));
  const std::size_t dry = no_dry_delay_ ? 0 : delay;
  const std::size_t capacity = c.add(c.add(adapter_latency, c.mul(3, h)), dry);
  if (c.overflow) return make_err(FailureKind::AudioConfigUnsupported);
  algorithmic_delay_ = delay;
  transform_ = std::move(fresh);
  dry_delay_.prepare(capacity, dry);
  hop_buffer_.reset(h);
  dry_copy_.reset(h);
  spectrum_.reset(transform_->model_bins());
  priming_hops_ = (n - h + h - 1) / h + lookahead_frames_;
  fade_hops_ = 0;

  if (mixer_config_) {
    const model::DynamicOaConfig& cfg = *mixer_config_;
    SmartMixerSettings s;
    s.min_speech_seconds = cfg.min_speech_duration.as_secs_f32();
    s.hold_seconds = cfg.hold_duration.as_secs_f32();
    s.vad_threshold_low_clip = override_value(kLowClipVar, cfg.vad_threshold_low_clip);
    s.vad_threshold_max = override_value(kThresholdMaxVar, cfg.vad_threshold_max);
    s.max_dry_wet = override_value(kMaxDryWetVar, cfg.max_dry_wet);
    s.smoothing_seconds = cfg.smoothing_time.as_secs_f32();
    // A smoothing time must be a finite, non-negative duration; anything else keeps the model's.
    const float smoothing = override_value(kSmoothingTimeVar, s.smoothing_seconds);
    if (std::isfinite(smoothing) && smoothing >= 0.0f) s.smoothing_seconds = smoothing;
    smart_mixer_->configure(s, host_rate, h);
  }
  if (vad_decision_) vad_decision_->configure(host_rate, h);
  return {};
}

EngineStatus ModelPipeline::enhance(runner::EnhancementModelInterface& runner, std::span<float> hop,
                                    const MixInputs& inputs, telemetry::CallStatistics& stats) {
  const std::size_t h = hop_buffer_.size();
  QEL_CHECK(hop.size() == h, "hop must be exactly hop_size");
  stats.input_clipping += telemetry::count_clipped(hop);

  std::memcpy(hop_buffer_.data(), hop.data(), h * sizeof(float));
  dry_delay_.process(hop);  // hop now holds the dry signal aligned with the wet one

  const std::span<float> wet(hop_buffer_.data(), h);
  transform_->forward(wet, spectrum());
  const runner::EnhancementOutput out = runner.process(spectrum());
  if (!out.ok()) return make_err(out.error());
  const std::optional<float> probability = out.value();
  stats.processed_samples += h;
  transform_->inverse(spectrum(), wet);

  if (inputs.accumulate_energy) {
    QEL_CHECK(wet.size() == hop.size(), "signal and input_mixture must have the same length");
    const float e_wet = sum_of_squares(wet);
    const float e_dry = sum_of_squares(hop);
    if (e_wet / static_cast<float>(h) >= inputs.energy_threshold) {
      stats.speech_energy += static_cast<double>(e_wet);
      stats.noise_energy += static_cast<double>(std::max(e_dry - e_wet, 0.0f));
    }
  }

  const bool fade = fade_hops_ > 0;
  if (fade) std::memcpy(dry_copy_.data(), hop.data(), h * sizeof(float));
  mix(wet, hop, probability, inputs);
  if (fade) apply_fade(hop);
  stats.output_clipping += telemetry::count_clipped(hop);
  return {};
}

void ModelPipeline::apply_fade(std::span<float> hop) {
  const float* dry = dry_copy_.data();
  if (--fade_hops_ > 0) {
    std::memcpy(hop.data(), dry, hop.size() * sizeof(float));
    return;
  }
  const float step = 1.0f / static_cast<float>(hop.size());
  for (std::size_t i = 0; i < hop.size(); ++i) {
    const float g = static_cast<float>(i + 1) * step;
    hop[i] = dry[i] + g * (hop[i] - dry[i]);
  }
}

EngineStatus ModelPipeline::detect(runner::VadModelInterface& runner, std::span<const float> hop,
                                   telemetry::CallStatistics& stats) {
  const std::size_t h = hop_buffer_.size();
  QEL_CHECK(hop.size() == h && vad_decision_, "detect needs a detector pipeline and one hop");
  stats.processed_samples += h;
  stats.input_clipping += telemetry::count_clipped(hop);
  transform_->forward(hop, spectrum());
  const runner::VadOutput out = runner.process(spectrum());
  const bool usable = out.ok() && std::isfinite(out.value());
  // A NaN could live on in the recurrent state and the transform history and spoil later hops, so
  // both start afresh.
  if (!usable) {
    runner.reset();
    transform_->reset();
  }
  // The decision is fed on every hop, with 0 for an unusable one, so its timing keeps pace with
  // the audio. A non-finite probability ends there without an error; only a runner failure is
  // returned.
  if (vad_decision_->decide(usable ? out.value() : 0.0f)) stats.speech_samples += h;
  if (!out.ok()) return make_err(out.error());
  return {};
}

void ModelPipeline::mix(std::span<const float> wet, std::span<float> out,
                        std::optional<float> probability, const MixInputs& inputs) {
  if (!smart_mixer_ || postprocessing_skipped_) {
    const float mu = inputs.wet_mix;
    // On entry out holds the dry signal, and it is replaced sample by sample. With mu = 0.75, wet
    // 0.4 and dry 0.8 give 0.3 + 0.2 = 0.5.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = mu * wet[i] + (1.0f - mu) * out[i];
    return;
  }
  QEL_CHECK(probability.has_value(), "Model should have a VAD output");
  const float p = *probability;
  SmartMixer& mixer = *smart_mixer_;
  if (!routing_disabled_ && !routing_latched_) {
    // Counts consecutive hops above the threshold; one hop at or below it starts the count again.
    if (p > routing_threshold_) {
      if (routing_counter_ < std::numeric_limits<std::uint32_t>::max()) ++routing_counter_;
      // The comparison is strict, so a count of 200 latches on the 201st hop in a row. The latch
      // then holds until reset_dsp().
      routing_latched_ = routing_counter_ > routing_count_;
    } else {
      routing_counter_ = 0;
    }
    if (!routing_latched_) {
      // The mixer still follows the level while routing bypasses it, but it neither decides nor
      // mixes. The hop that sets the latch skips this branch and is already mixed by the mixer.
      mixer.update_level(inputs.level);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5f * wet[i] + 0.5f * out[i];
      return;
    }
  }
  mixer.update_level(inputs.level);
  mixer.decide(p);
  mixer.mix(wet, out);
}

void ModelPipeline::reset_dsp() {
  transform_->reset();
  fade_hops_ = 0;
  if (smart_mixer_) smart_mixer_->reset();
  routing_counter_ = 0;
  routing_latched_ = false;
  if (vad_decision_) vad_decision_->reset();
}

}  // namespace qel::engine
