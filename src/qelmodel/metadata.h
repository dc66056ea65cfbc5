// Model metadata: what kind of model this is and how the engine frames audio for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace qel::model {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1e9 after decoding
  // Seconds as a 32-bit float (seconds + nanoseconds / 1e9).
  float as_secs_f32() const {
    return static_cast<float>(static_cast<double>(secs) + static_cast<double>(nanos) / 1e9);
  }
  bool operator==(const Duration&) const = default;
};

enum class WindowSymmetry : std::uint32_t { Periodic = 0, Symmetric = 1 };

// The container carries only the Hann window; Hamming and Blackman exist for generate_window.
enum class WindowType : std::uint32_t { Hann = 0, Hamming = 1, Blackman = 2 };

struct StftConfig {
  std::uint32_t sample_rate = 0;
  std::size_t fft_size = 0;
  std::size_t window_size = 0;
  WindowType window = WindowType::Hann;
  WindowSymmetry symmetry = WindowSymmetry::Periodic;
  std::size_t hop_size = 0;
  bool operator==(const StftConfig&) const = default;
};

struct VadConfig {
  float sensitivity = 0.0f;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
};

struct DynamicOaConfig {
  Duration smoothing_time;
  Duration min_speech_duration;
  Duration hold_duration;
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  float routing_vad_threshold = 0.0f;
  Duration routing_duration;
};

struct AnalysisPostprocessingConfig {
  float weights[3] = {0.0f, 0.0f, 0.0f};
};

struct StreamingConfig {
  std::size_t first = 0;
  std::size_t second = 0;
};

struct EnhancementMetadata {
  StftConfig stft;
  std::size_t lookahead_frames = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> dynamic_oa;
};

struct TseEnhancementMetadata {
  StftConfig stft;
  std::size_t lookahead_frames = 0;
  std::size_t voiceprint_len = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> dynamic_oa;
};

struct VadMetadata {
  StftConfig stft;
  std::size_t lookahead_frames = 0;
  VadConfig vad;
};

struct AnalysisMetadata {
  StftConfig stft;
  std::size_t analysis_frames = 0;
  std::size_t analysis_count = 0;
  AnalysisPostprocessingConfig postprocessing;
  std::optional<StreamingConfig> streaming;
};

struct IdentityMetadata {};

struct EnrollmentMetadata {
  StftConfig stft;
  std::size_t enrollment_frames = 0;
  std::size_t enrollment_param_b = 0;
  std::size_t enrollment_param_c = 0;
  std::size_t enrollment_param_d = 0;
};

// Variant order is the container's variant index.
enum class ModelKind : std::uint32_t {
  Enhancement = 0,
  TseEnhancement = 1,
  Vad = 2,
  Analysis = 3,
  Identity = 4,
  Enrollment = 5,
};

class ModelMetadata {
 public:
  using Variant = std::variant<EnhancementMetadata, TseEnhancementMetadata, VadMetadata,
                               AnalysisMetadata, IdentityMetadata, EnrollmentMetadata>;
  ModelMetadata() = default;
  explicit ModelMetadata(Variant v) : v_(std::move(v)) {}

  ModelKind kind() const { return static_cast<ModelKind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // Fixed values for Identity: 48 kHz, fft 960, window 960, hop 480, periodic Hann.
  StftConfig stft() const;
  // 0 for Analysis, Identity and Enrollment.
  std::size_t lookahead_frames() const;
  std::uint32_t optimal_sample_rate() const { return stft().sample_rate; }
  // sample_rate * hop / model rate in 64 bits; 0 when the model rate is 0.
  std::size_t optimal_block_size(std::uint32_t sample_rate) const;
  // Enhancement kinds only; absent elsewhere.
  std::optional<float> default_enhancement_level() const;
  std::optional<float> enhancement_level_scale() const;
  const DynamicOaConfig* dynamic_oa() const;

 private:
  Variant v_ = IdentityMetadata{};
};

// The Identity kind's fixed framing.
StftConfig identity_stft_config();

// Why audio cannot be framed with this configuration (a zero rate, FFT or hop, a hop or window
// longer than the FFT), or null when it can. Decoding checks no ranges; loading and processor
// creation refuse such a model with this.
const char* stft_config_problem(const StftConfig& stft);

// Limits of what loads: values far beyond any real model, so that a tiny file cannot make binding
// or initialise allocate gigabytes (README, "Limits of what loads").
inline constexpr std::uint32_t kMinModelSampleRate = 8000;
inline constexpr std::uint32_t kMaxModelSampleRate = 192000;
inline constexpr std::size_t kMaxFftSize = 65536;
inline constexpr std::size_t kMaxLookaheadFrames = 100;
// Frame plus look-ahead, (fft_size + lookahead_frames * hop_size) / sample_rate: this sizes the
// delay line, so it bounds the memory an initialise at the highest host rate takes.
inline constexpr double kMaxFramingSeconds = 2.0;
// analysis_frames and enrollment_frames, and their spectrogram stores (frames * bins values).
inline constexpr std::size_t kMaxBufferedFrames = 10000;
inline constexpr std::size_t kMaxBufferedValues = std::size_t{1} << 22;

// Why this metadata is refused at load, or null: an unusable framing (stft_config_problem), a
// count beyond the limits above, or a float that is not finite or lies outside what it means
// (levels and detector sensitivity in [0, 1], scales, weights and thresholds not negative).
// Identity metadata has fixed values and always passes.
const char* metadata_problem(const ModelMetadata& metadata);

}  // namespace qel::model
