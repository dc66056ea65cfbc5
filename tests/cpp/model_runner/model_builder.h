// Writes small, valid model containers of every metadata and network kind for the runner,
// pipeline and processor tests, and loads them the way the engine does (a read-only file map).
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qelmodel/metadata.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace qel::testing {

// Append-only byte buffer. The basic methods encode single values, and the later ones chain them
// into larger records. Nothing in the output names or delimits a field, so the order of calls is
// the format: one value too many or too few shifts everything after it.
class Writer {
 public:
  Writer& u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  // Writes the lowest width bytes, least significant first, so 0x1234 with width 2 becomes 34 12.
  // Higher bits are dropped silently. The width must not exceed 8, because shifting a 64-bit value
  // by 64 or more is undefined.
  Writer& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Values below 251 take one byte. Larger ones get a marker byte that tells how many bytes
  // follow: 300 becomes 251, 0x2C, 0x01. Since 251 to 253 serve as markers, the value 251 itself
  // already needs the three-byte form.
  Writer& varint(std::uint64_t v) {
    if (v < 251) return u8(static_cast<std::uint8_t>(v));
    if (v <= 0xFFFF) return u8(251).le(v, 2);
    if (v <= 0xFFFFFFFFull) return u8(252).le(v, 4);
    return u8(253).le(v, 8);
  }
  Writer& f32(float v) {
    std::uint32_t bits;
    // Copies the bit pattern, since a numeric conversion would lose the fraction.
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  // The length counts bytes, and no terminator is written.
  Writer& str(const std::string& s) {
    varint(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // Adds no length, so a caller that needs one must write it first, as container does for the
  // section.
  Writer& raw(const std::vector<std::uint8_t>& v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  // Presence byte of an optional value. After tag(true) the value itself must follow; after
  // tag(false) nothing may.
  Writer& tag(bool present) { return u8(present ? 1 : 0); }
  // Writes no count in front, so this suits fixed sequences of fields, not variable-length lists.
  Writer& usizes(std::initializer_list<std::uint64_t> vs) {
    for (auto v : vs) varint(v);
    return *this;
  }
  // Whole seconds and nanoseconds of a duration given in seconds.
  Writer& duration(double seconds) {
    const auto secs = static_cast<std::uint64_t>(seconds);
    // Rounds because a product such as 0.02 * 1e9 may land just below the whole number, which
    // truncation would turn into one nanosecond less. The duration must not be negative, as the
    // conversion to an unsigned type would be undefined.
    const auto nanos = static_cast<std::uint32_t>(std::llround((seconds - secs) * 1e9));
    return varint(secs).varint(nanos);
  }

  // Every weight refers to the first four floats of the data region.
  Writer& tensor() { return usizes({0, 16, 1, 1, 1, 1, 4, 4, 4, 4, 1}); }
  Writer& wb() { return tensor().tag(false); }
  Writer& bn() { return tensor().tensor().tensor().tensor(); }
  Writer& conv_norm_act() { return wb().tag(false).tag(false); }
  Writer& gru() { return varint(0).tag(false).tag(false).tag(false).tag(false); }
  Writer& grouped_linear() {
    varint(0);
    for (int i = 0; i < 8; ++i) tag(false);
    return *this;
  }
  Writer& squeezed_gru() { return grouped_linear().gru().tag(false); }
  Writer& encoder() {
    for (int i = 0; i < 6; ++i) conv_norm_act();
    return grouped_linear().squeezed_gru();
  }
  Writer& vad_decoder() {
    conv_norm_act().wb().wb().varint(0);
    for (int i = 0; i < 4; ++i) tag(false);
    return *this;
  }
  Writer& net_vad_config() { return usizes({0, 1, 1, 1, 0, 0}); }
  Writer& head_config() { return tag(false).tag(false).tag(false).varint(0).varint(0).f32(1.0f); }
  Writer& attention_pool() {
    tag(false).tag(false).wb().varint(0);
    for (int i = 0; i < 3; ++i) tag(false);
    return wb();
  }

  // Refers to the live buffer, so it is valid only while the writer exists and is not appended to.
  const std::vector<std::uint8_t>& bytes() const { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

// Network hyper-parameters the runner storage reads.
struct NetworkSpec {
  std::uint64_t df_order = 2;       // Dfn
  std::uint64_t filter_taps = 3;    // FastEnhancer
  std::uint64_t window_frames = 4;  // DfnVad
  bool dfn_detector_head = false;   // Dfn VAD config and decoder present
};

// Writes the kind, then the fields that belong to it. The spec supplies just a few numbers and one
// flag; everything else is a fixed literal. Identity consists of the kind alone.
inline std::vector<std::uint8_t> network_bytes(model::NetworkKind kind, const NetworkSpec& n = {}) {
  Writer w;
  w.varint(static_cast<std::uint32_t>(kind));
  switch (kind) {
    case model::NetworkKind::Identity:
      break;
    case model::NetworkKind::Dfn:
      w.usizes({320, 160, 32, 96, n.df_order, 0, 0, 1, 1, 1, 1, 16}).u8(0).varint(0);
      // The last tag announces the detector config written next. The same flag controls the
      // decoder's tag and body further down, so config and decoder are present or absent together.
      w.usizes({16, 1, 1, 1, 1}).tag(false).tag(false).tag(n.dfn_detector_head);
      if (n.dfn_detector_head) w.net_vad_config();
      w.tag(false);  // speaker fusion
      w.tensor().encoder();
      w.squeezed_gru();
      for (int i = 0; i < 8; ++i) w.conv_norm_act();
      w.squeezed_gru().conv_norm_act().grouped_linear();
      w.tag(n.dfn_detector_head);
      if (n.dfn_detector_head) w.vad_decoder();
      w.tag(false).tensor();
      break;
    case model::NetworkKind::DfnVad:
      w.usizes({320, 160, 32, 96, n.window_frames, 0, 0, 1, 1, 1, 1, 16}).u8(0);
      w.usizes({16, 1, 1}).net_vad_config().tensor().encoder().vad_decoder();
      break;
    case model::NetworkKind::FastEnhancer:
      w.usizes({320, 4, 3, 2, 3, 1, 3, 0, 1, 0, n.filter_taps, 1, 4, 8, 8}).varint(0);
      w.varint(0).conv_norm_act();
      for (int i = 0; i < 8; ++i) w.tag(false);
      w.wb().wb().conv_norm_act().conv_norm_act().varint(0);
      for (int i = 0; i < 8; ++i) w.tag(false);
      w.varint(0).conv_norm_act().conv_norm_act();
      for (int i = 0; i < 8; ++i) w.tag(false);
      break;
    case model::NetworkKind::ObservabilityUnet:
      w.usizes({320, 0, 4, 3, 3, 0, 3, 7}).head_config().head_config().varint(0);
      w.tag(false).tag(false).tag(false);
      w.wb().bn().wb().bn().wb().attention_pool().attention_pool();
      break;
    case model::NetworkKind::AudioInsightCrnn:
      w.usizes({8, 4, 2, 4, 8, 3, 3, 4, 8, 2, 4, 1, 1, 1, 16, 3, 7});
      w.head_config().head_config();
      for (int i = 0; i < 6; ++i) w.wb().bn();
      w.gru().attention_pool().attention_pool();
      break;
    case model::NetworkKind::TitaNet:
      w.tensor().varint(0);
      for (int i = 0; i < 5; ++i) w.tag(false);
      w.wb().bn().wb().bn().wb();
      break;
  }
  // Returns a copy, which is needed because the writer dies here.
  return w.bytes();
}

struct StftSpec {
  std::uint32_t sample_rate = 16000;
  std::uint64_t fft_size = 320;
  std::uint64_t window_size = 320;
  std::uint32_t symmetry = 0;  // periodic
  std::uint64_t hop_size = 160;
};

// DynamicOaConfig, durations in seconds.
struct MixerSpec {
  double smoothing_s = 0.02;
  double min_speech_s = 0.02;
  double hold_s = 0.1;
  float low_clip = 0.2f;
  float threshold_max = 0.6f;
  float max_dry_wet = 1.0f;
  float routing_threshold = 0.65f;
  double routing_s = 0.05;
};

// Not every kind uses every field: the levels and the mixer go into the two enhancement kinds,
// voiceprint_len into TseEnhancement, and the two frame counts into Analysis and Enrollment
// respectively. Identity ignores the whole spec.
struct MetadataSpec {
  StftSpec stft;
  std::uint64_t lookahead = 0;
  std::optional<float> default_level;
  std::optional<float> level_scale;
  std::optional<MixerSpec> mixer;
  std::uint64_t voiceprint_len = 192;
  std::uint64_t analysis_frames = 10;
  std::uint64_t enrollment_frames = 12;
};

inline void write_stft(Writer& w, const StftSpec& s) {
  // A fixed 0 sits between the window size and the symmetry, so the written sequence has one more
  // value than the struct.
  w.varint(s.sample_rate).varint(s.fft_size).varint(s.window_size).varint(0).varint(s.symmetry);
  w.varint(s.hop_size);
}

// Each optional part is a presence byte followed by its value if there is one. A default spec
// therefore writes four zero bytes.
inline void write_enhancement_options(Writer& w, const MetadataSpec& m) {
  w.tag(m.default_level.has_value());
  if (m.default_level) w.f32(*m.default_level);
  w.tag(m.level_scale.has_value());
  if (m.level_scale) w.f32(*m.level_scale);
  w.tag(false);  // vad
  w.tag(m.mixer.has_value());
  if (m.mixer) {
    const MixerSpec& x = *m.mixer;
    w.duration(x.smoothing_s).duration(x.min_speech_s).duration(x.hold_s);
    w.f32(x.low_clip).f32(x.threshold_max).f32(x.max_dry_wet).f32(x.routing_threshold);
    w.duration(x.routing_s);
  }
}

// Same scheme as network_bytes: the kind first, then its fields in fixed order. The spec is
// ignored where a kind has no use for it, and the thresholds of Vad and Analysis are literals.
inline std::vector<std::uint8_t> metadata_bytes(model::ModelKind kind, const MetadataSpec& m = {}) {
  Writer w;
  w.varint(static_cast<std::uint32_t>(kind));
  switch (kind) {
    case model::ModelKind::Enhancement:
      write_stft(w, m.stft);
      w.varint(m.lookahead);
      write_enhancement_options(w, m);
      break;
    case model::ModelKind::TseEnhancement:
      write_stft(w, m.stft);
      // The voiceprint length, placed before the options, is the only difference in layout from
      // plain enhancement.
      w.varint(m.lookahead).varint(m.voiceprint_len);
      write_enhancement_options(w, m);
      break;
    case model::ModelKind::Vad:
      write_stft(w, m.stft);
      w.varint(m.lookahead).f32(0.5f).duration(0.1).duration(0.2);
      break;
    case model::ModelKind::Analysis:
      write_stft(w, m.stft);
      w.varint(m.analysis_frames).varint(2).f32(0.3f).f32(0.3f).f32(0.4f).tag(false);
      break;
    case model::ModelKind::Identity:
      break;
    case model::ModelKind::Enrollment:
      write_stft(w, m.stft);
      w.usizes({m.enrollment_frames, 1, 2, 3});
      break;
  }
  return w.bytes();
}

// Calling zlib's crc32 with a null buffer yields the starting value, which the second call carries
// on from. The size is narrowed to uInt, which is ample for these small test containers.
inline std::uint32_t crc32_of(const std::vector<std::uint8_t>& b) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

struct ArenaSpec {
  std::uint64_t linear = 0, stack = 0, heap = 0;
};

// A whole container: header with both checksums, the Model section, padding, 64 data bytes.
inline std::vector<std::uint8_t> container(const std::vector<std::uint8_t>& network,
                                           const std::vector<std::uint8_t>& metadata,
                                           const std::string& id = "test-model",
                                           const ArenaSpec& arenas = {}) {
  Writer section;
  section.str(id).varint(arenas.linear).varint(arenas.stack).varint(arenas.heap);
  section.raw(network).raw(metadata);
  std::vector<std::uint8_t> data(64, 0);
  std::size_t header_len = 0;
  // Padding depends on the header length, while the header holds the body's size and checksum as
  // varints of varying width, so both are rebuilt until the length settles. With a 100-byte
  // section and checksums above 0xFFFF, the first pass assumes 0 and gets 17 header bytes. The
  // second pads for 17: 6 + 17 + 100 = 123 needs 5 more bytes, the header is again 17 long, and
  // the data starts at 128.
  for (;;) {
    Writer body;
    body.le(section.bytes().size(), 4).raw(section.bytes());
    // The 6 covers the two-byte header length and the four-byte section length.
    const std::size_t used = 6 + header_len + section.bytes().size();
    // The outer remainder avoids adding 64 needless bytes when the position is already a multiple
    // of 64.
    for (std::size_t i = 0; i < (64 - used % 64) % 64; ++i) body.u8(0);
    body.raw(data);
    Writer header;
    header.raw({0x5B, 0x7E, 0x2D, 0x91, 0xE4}).varint(6).varint(body.bytes().size());
    // Covers the whole body: section length, section, padding and data. It has to be computed
    // after the body is complete.
    header.varint(crc32_of(body.bytes()));
    // The argument is evaluated before anything is appended, so this checksum covers the header up
    // to and including the body's checksum, but not itself.
    header.varint(crc32_of(header.bytes()));
    // The padding was computed for another header length, so this attempt is thrown away and
    // repeated with the new one.
    if (header.bytes().size() != header_len) {
      header_len = header.bytes().size();
      continue;
    }
    Writer file;
    file.le(header_len, 2).raw(header.bytes()).raw(body.bytes());
    return file.bytes();
  }
}

// Writes the bytes to a temporary file, which is removed again once loaded (the map stays).
inline std::string write_temp_file(const std::vector<std::uint8_t>& bytes) {
  // Must be a writable array, because mkstemp replaces the six X characters in place with the name
  // it picked.
  char path[] = "/tmp/qel_engine_test_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const auto written = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  // A short write counts as a failure too, since a truncated container would only produce a
  // confusing load error later.
  if (written != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write failed");
  return path;
}

// The name is unlinked before the result is examined, so the file disappears whether or not
// loading succeeded. A failed load throws, which keeps a broken test model from being mistaken for
// a fault in the code under test.
inline std::shared_ptr<const model::ModelStorage> load(const std::vector<std::uint8_t>& bytes) {
  const std::string path = write_temp_file(bytes);
  auto loaded = model::ModelStorage::from_file(path);
  ::unlink(path.c_str());
  if (!loaded.ok()) throw std::runtime_error("test model did not load: " + loaded.error().message);
  return std::move(loaded.value());
}

inline std::shared_ptr<const model::ModelStorage> load(model::ModelKind metadata,
                                                       model::NetworkKind network,
                                                       const MetadataSpec& m = {},
                                                       const NetworkSpec& n = {}) {
  // The parameters name the metadata kind first, whereas container takes the network bytes first.
  // The id and the arena sizes keep their defaults.
  return load(container(network_bytes(network, n), metadata_bytes(metadata, m)));
}

// The 48 kHz identity model (Identity metadata and network).
inline std::shared_ptr<const model::ModelStorage> identity_model() {
  return load(model::ModelKind::Identity, model::NetworkKind::Identity);
}

// A 16 kHz enhancement model (fft 320, hop 160) with the identity network.
inline std::shared_ptr<const model::ModelStorage> enhancement_identity_model(
    const MetadataSpec& m = {}) {
  return load(model::ModelKind::Enhancement, model::NetworkKind::Identity, m);
}

}  // namespace qel::testing
