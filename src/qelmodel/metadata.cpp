/*
 * Decodes the per-kind settings of a model from a sequential reader and checks them before use.
 * read_metadata reads a variant index, then that kind's fields in container order, and yields a
 * ModelMetadata whose accessors answer for whichever kind it holds. Decoding accepts numbers as
 * they come; metadata_problem later applies the limits and returns a fixed message for the first
 * rule broken, or null. The checks build on each other: framing is bounded first, and the buffer
 * size checks rely on that.
 */
#include "qelmodel/metadata.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "common/checked_math.h"
#include "qelmodel/record_decoder.h"

namespace qel::model {

StftConfig identity_stft_config() {
  return StftConfig{48000, 960, 960, WindowType::Hann, WindowSymmetry::Periodic, 480};
}

StftConfig ModelMetadata::stft() const {
  return std::visit(
      [](const auto& m) -> StftConfig {
        // IdentityMetadata has no stft member, so the choice must be made at compile time; a plain
        // if would not compile for that alternative.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, IdentityMetadata>) {
          return identity_stft_config();
        } else {
          return m.stft;
        }
      },
      v_);
}

std::size_t ModelMetadata::lookahead_frames() const {
  if (auto* m = get_if<EnhancementMetadata>()) return m->lookahead_frames;
  if (auto* m = get_if<TseEnhancementMetadata>()) return m->lookahead_frames;
  if (auto* m = get_if<VadMetadata>()) return m->lookahead_frames;
  return 0;
}

std::size_t ModelMetadata::optimal_block_size(std::uint32_t sample_rate) const {
  const StftConfig s = stft();
  // A default StftConfig has rate 0, and this return keeps it from becoming the divisor below.
  // With a 48000 Hz model and hop 480, a 44100 Hz host gets 44100 * 480 / 48000 = 441.
  if (s.sample_rate == 0) return 0;
  // The hop comes from the file: the product must not wrap, and saturates instead.
  return mul_div(sample_rate, s.hop_size, s.sample_rate)
      .value_or(std::numeric_limits<std::size_t>::max());
}

std::optional<float> ModelMetadata::default_enhancement_level() const {
  if (auto* m = get_if<EnhancementMetadata>()) return m->default_enhancement_level;
  if (auto* m = get_if<TseEnhancementMetadata>()) return m->default_enhancement_level;
  return std::nullopt;
}

std::optional<float> ModelMetadata::enhancement_level_scale() const {
  if (auto* m = get_if<EnhancementMetadata>()) return m->enhancement_level_scale;
  if (auto* m = get_if<TseEnhancementMetadata>()) return m->enhancement_level_scale;
  return std::nullopt;
}

const DynamicOaConfig* ModelMetadata::dynamic_oa() const {
  // The pointer refers into this object's variant, so it must not outlive the ModelMetadata or be
  // kept across an assignment to it. Null means either no mixer settings in the model or a kind
  // that has none.
  if (auto* m = get_if<EnhancementMetadata>()) return m->dynamic_oa ? &*m->dynamic_oa : nullptr;
  if (auto* m = get_if<TseEnhancementMetadata>()) {
    return m->dynamic_oa ? &*m->dynamic_oa : nullptr;
  }
  return nullptr;
}

// ---- decoding --------------------------------------------------------------------------------

namespace {

StftConfig read_stft(ValueReader& r) {
  StftConfig s;
  // Each read advances the shared reader, so these statements follow the container's field order.
  // Note that the hop comes last, after the window and its symmetry; moving a line would shift
  // every later value.
  s.sample_rate = r.read_u32();
  s.fft_size = r.read_usize();
  s.window_size = r.read_usize();
  // The container knows one window shape, Hann, carrying its symmetry.
  s.window = static_cast<WindowType>(r.read_variant_index(1, "WindowType"));
  s.symmetry = static_cast<WindowSymmetry>(r.read_variant_index(2, "WindowSymmetry"));
  s.hop_size = r.read_usize();
  return s;
}

template <class T, class F>
std::optional<T> read_optional(ValueReader& r, F&& read) {
  // The tag is consumed even when no value follows, which leaves the reader at the next field in
  // both cases.
  if (!r.read_option_tag()) return std::nullopt;
  return read(r);
}

std::optional<float> read_optional_f32(ValueReader& r) {
  return read_optional<float>(r, [](ValueReader& rr) { return rr.read_f32(); });
}

VadConfig read_vad(ValueReader& r) {
  VadConfig v;
  v.sensitivity = r.read_f32();
  v.minimum_speech_duration = r.read_duration();
  v.speech_hold_duration = r.read_duration();
  return v;
}

DynamicOaConfig read_dynamic_oa(ValueReader& r) {
  DynamicOaConfig d;
  // The order here is the container's order: three durations, four floats, one more duration. Keep
  // it when fields are added to the struct.
  d.smoothing_time = r.read_duration();
  d.min_speech_duration = r.read_duration();
  d.hold_duration = r.read_duration();
  d.vad_threshold_low_clip = r.read_f32();
  d.vad_threshold_max = r.read_f32();
  d.max_dry_wet = r.read_f32();
  d.routing_vad_threshold = r.read_f32();
  d.routing_duration = r.read_duration();
  return d;
}

// The four optional fields shared by both enhancement kinds.
template <class M>
void read_enhancement_options(ValueReader& r, M& m) {
  // Both metadata structs use the same names for these fields, which lets one template serve both.
  // The calls must stay in this order.
  m.default_enhancement_level = read_optional_f32(r);
  m.enhancement_level_scale = read_optional_f32(r);
  m.vad = read_optional<VadConfig>(r, read_vad);
  m.dynamic_oa = read_optional<DynamicOaConfig>(r, read_dynamic_oa);
}

}  // namespace

ModelMetadata read_metadata(ValueReader& r) {
  // The 6 matches the number of ModelKind values, and the cast relies on their numbering being the
  // container's. A new kind needs the enum, the Variant list, this count and the switch changed
  // together.
  const auto kind = static_cast<ModelKind>(r.read_variant_index(6, "ModelMetadata"));
  // The default object holds IdentityMetadata and looks like a real Identity model, so the caller
  // has to test r.failed() before using the result, as Model::from_slice does.
  if (r.failed()) return ModelMetadata();
  switch (kind) {
    case ModelKind::Enhancement: {
      EnhancementMetadata m;
      m.stft = read_stft(r);
      m.lookahead_frames = r.read_usize();
      read_enhancement_options(r, m);
      return ModelMetadata(std::move(m));
    }
    case ModelKind::TseEnhancement: {
      TseEnhancementMetadata m;
      m.stft = read_stft(r);
      m.lookahead_frames = r.read_usize();
      // This field sits between the look-ahead and the shared options, which is why the two
      // enhancement kinds are not read by one common path.
      m.voiceprint_len = r.read_usize();
      read_enhancement_options(r, m);
      return ModelMetadata(std::move(m));
    }
    case ModelKind::Vad: {
      VadMetadata m;
      m.stft = read_stft(r);
      m.lookahead_frames = r.read_usize();
      m.vad = read_vad(r);
      return ModelMetadata(std::move(m));
    }
    case ModelKind::Analysis: {
      AnalysisMetadata m;
      m.stft = read_stft(r);
      m.analysis_frames = r.read_usize();
      m.analysis_count = r.read_usize();
      // Exactly three floats are read, with no count in front of them.
      for (float& w : m.postprocessing.weights) w = r.read_f32();
      m.streaming = read_optional<StreamingConfig>(r, [](ValueReader& rr) {
        StreamingConfig s;
        s.first = rr.read_usize();
        s.second = rr.read_usize();
        return s;
      });
      return ModelMetadata(std::move(m));
    }
    case ModelKind::Identity:
      return ModelMetadata(IdentityMetadata{});
    case ModelKind::Enrollment: {
      EnrollmentMetadata m;
      m.stft = read_stft(r);
      m.enrollment_frames = r.read_usize();
      m.enrollment_param_b = r.read_usize();
      m.enrollment_param_c = r.read_usize();
      m.enrollment_param_d = r.read_usize();
      return ModelMetadata(std::move(m));
    }
  }
  // Every ModelKind value returns inside the switch, so this only covers a value outside the enum.
  return ModelMetadata();
}

const char* stft_config_problem(const StftConfig& stft) {
  if (stft.sample_rate == 0) return "sample rate is 0";
  if (stft.fft_size == 0) return "FFT size is 0";
  if (stft.hop_size == 0) return "hop size is 0";
  // Equality is allowed: a hop as long as the FFT gives frames that touch without overlapping.
  if (stft.hop_size > stft.fft_size) return "hop size exceeds FFT size";
  if (stft.window_size > stft.fft_size) return "window size exceeds FFT size";
  return nullptr;
}

namespace {

// isfinite rejects NaN and both infinities before the bounds are compared; the bounds themselves
// are accepted.
bool finite_in(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

const char* framing_problem(const StftConfig& stft, std::size_t lookahead_frames) {
  // Goes first so that later checks can assume a nonzero rate and a hop no longer than the FFT.
  // Once the FFT is capped below, the hop is capped with it.
  if (const char* p = stft_config_problem(stft)) return p;
  if (stft.sample_rate < kMinModelSampleRate || stft.sample_rate > kMaxModelSampleRate) {
    return "sample rate outside 8000 to 192000 Hz";
  }
  if (stft.fft_size > kMaxFftSize) return "FFT size above 65536";
  if (lookahead_frames > kMaxLookaheadFrames) return "lookahead_frames above 100";
  // Both terms are bounded by now, so the double arithmetic is exact.
  const double span = static_cast<double>(stft.fft_size) +
                      static_cast<double>(lookahead_frames) * static_cast<double>(stft.hop_size);
  // Multiplying the limit by the rate avoids a division. At 48000 Hz the limit is 96000 samples,
  // so FFT 960 with 100 look-ahead frames of hop 480 needs 960 + 48000 = 48960 and passes; at 8000
  // Hz the limit is 16000 and the same framing is refused.
  if (span > kMaxFramingSeconds * stft.sample_rate) return "frame and look-ahead above 2 seconds";
  return nullptr;
}

// A spectrogram store of `frames` frames of the model's bins.
const char* buffered_frames_problem(std::size_t frames, const StftConfig& stft, const char* what) {
  const std::size_t bins = stft.fft_size / 2 + 1;  // fft_size is bounded by framing_problem
  // Testing the frame count first keeps the product small: at most 10000 * 32769, which cannot
  // wrap. FFT 960 has 481 bins, so 8719 frames (4193839 values) pass and 8720 (4194320) exceed the
  // 4194304 limit.
  if (frames > kMaxBufferedFrames || frames * bins > kMaxBufferedValues) return what;
  return nullptr;
}

const char* levels_problem(const std::optional<float>& level, const std::optional<float>& scale) {
  // An absent level or scale passes; only a value the model carries is checked.
  if (level && !finite_in(*level, 0.0f, 1.0f)) {
    return "default_enhancement_level not a finite value in [0, 1]";
  }
  if (scale && !finite_non_negative(*scale)) {
    return "enhancement_level_scale not a finite, non-negative value";
  }
  return nullptr;
}

const char* vad_problem(const VadConfig& vad) {
  if (!finite_in(vad.sensitivity, 0.0f, 1.0f))
    return "VAD sensitivity not a finite value in [0, 1]";
  return nullptr;
}

// Thresholds are compared with a probability and max_dry_wet is a mix weight: negative values
// mean nothing, non-finite ones would turn the output into NaN.
const char* mixer_problem(const DynamicOaConfig& c) {
  if (!finite_non_negative(c.vad_threshold_low_clip) || !finite_non_negative(c.vad_threshold_max) ||
      !finite_non_negative(c.routing_vad_threshold)) {
    return "smart-mixer threshold not a finite, non-negative value";
  }
  if (!finite_non_negative(c.max_dry_wet)) return "max_dry_wet not a finite, non-negative value";
  return nullptr;
}

template <class M>
const char* enhancement_problem(const M& m) {
  // The first problem found is the one reported, so this order decides which message a model with
  // several faults gets.
  if (const char* p = framing_problem(m.stft, m.lookahead_frames)) return p;
  if (const char* p = levels_problem(m.default_enhancement_level, m.enhancement_level_scale)) {
    return p;
  }
  if (m.vad) {
    if (const char* p = vad_problem(*m.vad)) return p;
  }
  if (m.dynamic_oa) return mixer_problem(*m.dynamic_oa);
  return nullptr;
}

}  // namespace

const char* metadata_problem(const ModelMetadata& metadata) {
  if (const auto* m = metadata.get_if<EnhancementMetadata>()) return enhancement_problem(*m);
  if (const auto* m = metadata.get_if<TseEnhancementMetadata>()) return enhancement_problem(*m);
  if (const auto* m = metadata.get_if<VadMetadata>()) {
    if (const char* p = framing_problem(m->stft, m->lookahead_frames)) return p;
    return vad_problem(m->vad);
  }
  if (const auto* m = metadata.get_if<AnalysisMetadata>()) {
    // This kind has no look-ahead, so 0 is passed and the two-second rule limits the FFT size
    // alone. It must run before buffered_frames_problem, which relies on the bounded FFT size.
    if (const char* p = framing_problem(m->stft, 0)) return p;
    if (const char* p = buffered_frames_problem(m->analysis_frames, m->stft,
                                                "analysis_frames above the spectrogram limits")) {
      return p;
    }
    for (float w : m->postprocessing.weights) {
      // Weights may be negative here; only NaN and infinities are refused.
      if (!std::isfinite(w)) return "analysis weight not finite";
    }
    return nullptr;
  }
  if (const auto* m = metadata.get_if<EnrollmentMetadata>()) {
    if (const char* p = framing_problem(m->stft, 0)) return p;
    return buffered_frames_problem(m->enrollment_frames, m->stft,
                                   "enrollment_frames above the spectrogram limits");
  }
  return nullptr;  // Identity: fixed, valid values
}

}  // namespace qel::model
