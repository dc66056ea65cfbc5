// What loading refuses in metadata: counts that would size absurd buffers, framings beyond any
// real model, and floats that are not finite or lie outside what they mean.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/container_writer.h"
#include "qelmodel/model_storage.h"

namespace qel::model {
namespace {

using testing::ByteWriter;

// Builds metadata records around the limits that apply at load and checks which ones are let
// through. Small builders turn a Framing and a few values into bytes, mostly varying one field of
// an otherwise valid record, and each LimitCase pairs those bytes with the expected outcome. The
// test loads the same container twice: Model::from_slice must accept it, which shows that the
// bytes are well formed, and ModelStorage::from_buffer then gives the verdict.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The defaults are valid on their own, so a case names only the fields it changes: a 320-sample
// window at 16000 Hz lasts 20 ms and the hop 10 ms. Positional initialisers rely on the order
// rate, fft, hop, lookahead.
struct Framing {
  std::uint32_t rate = 16000;
  std::uint64_t fft = 320;
  std::uint64_t hop = 160;
  std::uint64_t lookahead = 0;
};

// The FFT size is written twice because it also serves as the window length. The lookahead is left
// to the callers, as not every kind stores one.
void stft(ByteWriter& w, const Framing& f) {
  w.varint(f.rate).varint(f.fft).varint(f.fft).varint(0).varint(0).varint(f.hop);
}

// Both durations are fixed at valid values, so the sensitivity alone decides the outcome.
void vad_config(ByteWriter& w, float sensitivity) {
  w.f32(sensitivity).duration(0, 250'000'000).duration(1, 0);
}

// Smart-mixer floats in order: low clip, threshold max, max dry/wet, routing threshold.
using MixerFloats = std::array<float, 4>;
// A valid baseline; with_mixer replaces one entry and leaves the other three acceptable.
constexpr MixerFloats kMixer = {0.2f, 0.6f, 1.0f, 0.65f};

// An empty optional is written as an absent option, so a default-constructed value gives a record
// with no optional parts.
struct Enhancement {
  Framing framing{};
  std::optional<float> level{}, scale{}, sensitivity{};
  std::optional<MixerFloats> mixer{};
};

// Serves both enhancement kinds, which differ in the index and in the voiceprint length that
// follows the lookahead. The order of the options is level, scale, VAD, mixer.
std::vector<std::uint8_t> enhancement(const Enhancement& e, bool tse = false) {
  ByteWriter w;
  w.varint(tse ? 1 : 0);
  stft(w, e.framing);
  w.varint(e.framing.lookahead);
  if (tse) w.varint(192);
  for (const std::optional<float>& v : {e.level, e.scale}) {
    w.tag(v.has_value());
    if (v) w.f32(*v);
  }
  w.tag(e.sensitivity.has_value());
  if (e.sensitivity) vad_config(w, *e.sensitivity);
  w.tag(e.mixer.has_value());
  if (e.mixer) {
    const MixerFloats& m = *e.mixer;
    w.duration(0, 20'000'000).duration(0, 20'000'000).duration(0, 100'000'000);
    w.f32(m[0]).f32(m[1]).f32(m[2]).f32(m[3]).duration(0, 50'000'000);
  }
  return w.bytes();
}

std::vector<std::uint8_t> vad(const Framing& f, float sensitivity) {
  ByteWriter w;
  w.varint(2);
  stft(w, f);
  w.varint(f.lookahead);
  vad_config(w, sensitivity);
  return w.bytes();
}

// Only the first of the three weights varies. The analysis count is 1 and the streaming pair is
// absent.
std::vector<std::uint8_t> analysis(const Framing& f, std::uint64_t frames, float weight = 1.0f) {
  ByteWriter w;
  w.varint(3);
  stft(w, f);
  w.varint(frames).varint(1).f32(weight).f32(0.5f).f32(-0.5f).tag(false);
  return w.bytes();
}

// The three numbers after the frame count are filler; the cases vary only the frames.
std::vector<std::uint8_t> enrollment(const Framing& f, std::uint64_t frames) {
  ByteWriter w;
  w.varint(5);
  stft(w, f);
  w.varint(frames).varint(1).varint(2).varint(3);
  return w.bytes();
}

// The bytes are built while the suite is being instantiated, before any test body runs.
struct LimitCase {
  std::string name;
  std::vector<std::uint8_t> metadata;
  bool loads;
};

// GoogleTest finds this function by name and prints the case name with it, instead of dumping the
// raw bytes of the struct.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class MetadataLimits : public ::testing::TestWithParam<LimitCase> {};

// Because the plain decode is asserted first, a malformed record stops the test there and cannot
// pass as a refusal by the range checks.
TEST_P(MetadataLimits, RefusedAtLoadAsModelInvalid) {
  testing::ContainerSpec spec;
  spec.section =
      testing::model_section("m", 0, 0, 0, testing::identity_network(), GetParam().metadata);
  testing::AlignedCopy copy(testing::build_container(spec));
  // The metadata itself decodes: only the load's range checks refuse it.
  ASSERT_TRUE(Model::from_slice(copy.span()).ok());
  auto loaded = ModelStorage::from_buffer(copy.data(), copy.size());
  if (GetParam().loads) {
    EXPECT_TRUE(loaded.ok()) << loaded.error().message;
  } else {
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, ErrorKind::Decode) << loaded.error().message;
  }
}

// Passing nullopt as the level leaves it out of the record, which lets a case test the scale
// alone.
Enhancement with_level(std::optional<float> level, std::optional<float> scale = std::nullopt) {
  Enhancement e;
  e.level = level;
  e.scale = scale;
  return e;
}

// The index follows the order of kMixer, so 2 replaces the max dry/wet value, for example.
Enhancement with_mixer(std::size_t index, float value) {
  Enhancement e;
  MixerFloats m = kMixer;
  m[index] = value;
  e.mixer = m;
  return e;
}

Enhancement with_sensitivity(float s) {
  Enhancement e;
  e.sensitivity = s;
  return e;
}

Enhancement framed(Framing f) {
  Enhancement e;
  e.framing = f;
  return e;
}

// Limits are tested in pairs on either side: 100 and 101 lookahead frames, FFT sizes 65536 and
// 65537, rates 8000 and 7999. An accepted case must also satisfy the other rules: 65536 samples at
// 48000 Hz last about 1.37 s, below the 2 s bound. For the spectrogram stores, 10000 frames * 161
// bins = 1610000 values fit, while 5000 * 1025 = 5125000 exceed 2^22 = 4194304 although the frame
// count is allowed.
INSTANTIATE_TEST_SUITE_P(
    Counts, MetadataLimits,
    ::testing::Values(
        LimitCase{"Lookahead100", enhancement(framed({.lookahead = 100})), true},
        LimitCase{"Lookahead101", enhancement(framed({.lookahead = 101})), false},
        LimitCase{"Lookahead2000000", enhancement(framed({.lookahead = 2'000'000})), false},
        LimitCase{"TseLookahead101", enhancement(framed({.lookahead = 101}), true), false},
        LimitCase{"VadLookahead101", vad({.lookahead = 101}, 0.5f), false},
        LimitCase{"Fft65536", enhancement(framed({48000, 65536, 32768, 0})), true},
        LimitCase{"Fft65537", enhancement(framed({48000, 65537, 32768, 0})), false},
        LimitCase{"Fft2Pow40", enhancement(framed({48000, 1ull << 40, 480, 0})), false},
        LimitCase{"Rate8000", enhancement(framed({8000, 160, 80, 0})), true},
        LimitCase{"Rate7999", enhancement(framed({7999, 160, 80, 0})), false},
        LimitCase{"Rate192000", enhancement(framed({192000, 3840, 1920, 2})), true},
        LimitCase{"Rate192001", enhancement(framed({192001, 3840, 1920, 2})), false},
        // (fft + lookahead * hop) / rate: 2.02 s is refused, 1.02 s loads.
        LimitCase{"FramingAbove2s", enhancement(framed({16000, 320, 320, 100})), false},
        LimitCase{"Framing1s", enhancement(framed({16000, 320, 160, 100})), true},
        // Spectrogram stores: at most 10000 frames and 2^22 values (161 or 1025 bins).
        LimitCase{"AnalysisFrames10000", analysis({}, 10000), true},
        LimitCase{"AnalysisFrames10001", analysis({}, 10001), false},
        LimitCase{"AnalysisValuesAbove2Pow22", analysis({48000, 2048, 480, 0}, 5000), false},
        LimitCase{"AnalysisFramesHuge", analysis({}, 1ull << 62), false},
        LimitCase{"EnrollmentFrames3000", enrollment({}, 3000), true},
        LimitCase{"EnrollmentFrames10001", enrollment({}, 10001), false}),
    [](const auto& info) { return info.param.name; });

// The level must lie in 0 to 1 with both ends included; 1.0000001f is the next float above 1 and
// is refused. The scale may exceed 1 but must be finite and not negative. Analysis weights may be
// negative, yet NaN is still refused.
INSTANTIATE_TEST_SUITE_P(
    Floats, MetadataLimits,
    ::testing::Values(
        LimitCase{"LevelsAbsent", enhancement({}), true},
        LimitCase{"LevelZeroScaleZero", enhancement(with_level(0.0f, 0.0f)), true},
        LimitCase{"LevelOneScaleAboveOne", enhancement(with_level(1.0f, 2.5f)), true},
        LimitCase{"LevelNaN", enhancement(with_level(kNaN)), false},
        LimitCase{"LevelInf", enhancement(with_level(kInf)), false},
        LimitCase{"LevelNegative", enhancement(with_level(-0.1f)), false},
        LimitCase{"LevelAboveOne", enhancement(with_level(1.0000001f)), false},
        LimitCase{"TseLevelNaN", enhancement(with_level(kNaN), true), false},
        LimitCase{"ScaleInf", enhancement(with_level(std::nullopt, kInf)), false},
        LimitCase{"ScaleNaN", enhancement(with_level(std::nullopt, kNaN)), false},
        LimitCase{"ScaleNegative", enhancement(with_level(std::nullopt, -1.0f)), false},
        LimitCase{"SensitivityValid", enhancement(with_sensitivity(0.6f)), true},
        LimitCase{"SensitivityNaN", enhancement(with_sensitivity(kNaN)), false},
        LimitCase{"SensitivityAboveOne", enhancement(with_sensitivity(1.5f)), false},
        LimitCase{"VadSensitivityNegative", vad({}, -0.1f), false},
        LimitCase{"MixerValid", enhancement(with_mixer(0, 0.2f)), true},
        LimitCase{"MixerLowClipNaN", enhancement(with_mixer(0, kNaN)), false},
        LimitCase{"MixerLowClipNegative", enhancement(with_mixer(0, -0.2f)), false},
        LimitCase{"MixerThresholdMaxInf", enhancement(with_mixer(1, kInf)), false},
        LimitCase{"MixerMaxDryWetNegativeInf", enhancement(with_mixer(2, -kInf)), false},
        LimitCase{"MixerMaxDryWetNegative", enhancement(with_mixer(2, -0.5f)), false},
        LimitCase{"MixerRoutingThresholdNaN", enhancement(with_mixer(3, kNaN)), false},
        LimitCase{"AnalysisWeightNaN", analysis({}, 10, kNaN), false},
        LimitCase{"AnalysisWeightNegative", analysis({}, 10, -2.0f), true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::model
