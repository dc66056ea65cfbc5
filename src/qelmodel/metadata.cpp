#include "qelmodel/metadata.h"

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
  m.default_enhancement_level = read_optional_f32(r);
  m.enhancement_level_scale = read_optional_f32(r);
  m.vad = read_optional<VadConfig>(r, read_vad);
  m.dynamic_oa = read_optional<DynamicOaConfig>(r, read_dynamic_oa);
}

}  // namespace

ModelMetadata read_metadata(ValueReader& r) {
  const auto kind = static_cast<ModelKind>(r.read_variant_index(6, "ModelMetadata"));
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
  return ModelMetadata();
}

const char* stft_config_problem(const StftConfig& stft) {
  if (stft.sample_rate == 0) return "sample rate is 0";
  if (stft.fft_size == 0) return "FFT size is 0";
  if (stft.hop_size == 0) return "hop size is 0";
  if (stft.hop_size > stft.fft_size) return "hop size exceeds FFT size";
  if (stft.window_size > stft.fft_size) return "window size exceeds FFT size";
  return nullptr;
}

}  // namespace qel::model
