// Model metadata: the six kinds, their accessors and the rejected indices.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/container_writer.h"
#include "qelmodel/model.h"

namespace qel::model {
namespace {

using testing::ByteWriter;

// StftConfig: rate, fft, window, WindowType Hann (0), symmetry, hop.
void stft(ByteWriter& w, std::uint32_t rate, std::uint64_t fft, std::uint64_t window,
          std::uint32_t symmetry, std::uint64_t hop) {
  // The symmetry value is written unchecked, so a reject case can pass 2 here while the other
  // fields stay valid.
  w.varint(rate).varint(fft).varint(window).varint(0).varint(symmetry).varint(hop);
}

// The second duration holds more than a second of nanoseconds on purpose: 1 s plus 1'500'000'000
// ns has to decode to 2 s and 500'000'000 ns.
void vad_config(ByteWriter& w) { w.f32(0.6f).duration(0, 250'000'000).duration(1, 1'500'000'000); }

// The order is three durations, four floats, one duration. The four floats all differ, so two
// swapped fields would show up in the checks.
void dynamic_oa(ByteWriter& w) {
  w.duration(0, 50'000'000).duration(0, 100'000'000).duration(2, 0);
  w.f32(0.1f).f32(0.8f).f32(0.9f).f32(0.7f).duration(3, 0);
}

// Wraps the metadata in a container with an identity network and loads it. The buffer copy is
// destroyed on return, so callers read only the decoded metadata or the error from the result.
Result<Model, Error> load_with_metadata(const std::vector<std::uint8_t>& metadata) {
  testing::ContainerSpec spec;
  spec.section = testing::model_section("m", 0, 0, 0, testing::identity_network(), metadata);
  testing::AlignedCopy copy(testing::build_container(spec));
  return Model::from_slice(copy.span());
}

// One accepted metadata record: write produces its bytes, starting with the kind index, and check
// compares the decoded fields with the values written.
struct KindCase {
  const char* name;
  std::function<void(ByteWriter&)> write;
  ModelKind kind;
  std::function<void(const ModelMetadata&)> check;
};

class MetadataKindTest : public ::testing::TestWithParam<KindCase> {};

// A failed ASSERT inside a check lambda leaves only that lambda, so each check puts its own ASSERT
// before it dereferences an optional.
TEST_P(MetadataKindTest, DecodesEveryField) {
  ByteWriter w;
  GetParam().write(w);
  auto m = load_with_metadata(w.bytes());
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->metadata().kind(), GetParam().kind);
  GetParam().check(m->metadata());
}

// The last argument turns each case name into the test suffix, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MetadataKindTest,
    ::testing::Values(
        KindCase{"enhancement_all_options",
                 [](ByteWriter& w) {
                   w.varint(0);
                   stft(w, 48000, 960, 960, 0, 480);
                   // Lookahead of 2 frames, then the default level 0.5 and the scale 0.75, each
                   // behind its own presence tag.
                   w.varint(2).tag(true).f32(0.5f).tag(true).f32(0.75f);
                   w.tag(true);
                   vad_config(w);
                   w.tag(true);
                   dynamic_oa(w);
                 },
                 ModelKind::Enhancement,
                 [](const ModelMetadata& md) {
                   EXPECT_EQ(md.stft(), (StftConfig{48000, 960, 960, WindowType::Hann,
                                                    WindowSymmetry::Periodic, 480}));
                   EXPECT_EQ(md.lookahead_frames(), 2u);
                   EXPECT_EQ(md.default_enhancement_level(), 0.5f);
                   EXPECT_EQ(md.enhancement_level_scale(), 0.75f);
                   const auto* e = md.get_if<EnhancementMetadata>();
                   ASSERT_TRUE(e->vad.has_value());
                   EXPECT_EQ(e->vad->sensitivity, 0.6f);
                   EXPECT_EQ(e->vad->minimum_speech_duration, (Duration{0, 250'000'000}));
                   // The written 1 s and 1'500'000'000 ns arrive with the extra whole second
                   // carried into the seconds.
                   EXPECT_EQ(e->vad->speech_hold_duration, (Duration{2, 500'000'000}));
                   const DynamicOaConfig* oa = md.dynamic_oa();
                   ASSERT_NE(oa, nullptr);
                   EXPECT_EQ(oa->smoothing_time, (Duration{0, 50'000'000}));
                   EXPECT_EQ(oa->hold_duration, (Duration{2, 0}));
                   EXPECT_EQ(oa->vad_threshold_low_clip, 0.1f);
                   EXPECT_EQ(oa->vad_threshold_max, 0.8f);
                   EXPECT_EQ(oa->max_dry_wet, 0.9f);
                   EXPECT_EQ(oa->routing_vad_threshold, 0.7f);
                   EXPECT_EQ(oa->routing_duration, (Duration{3, 0}));
                   // The hop is rescaled to the requested rate: 480 * 16000 / 48000 = 160.
                   EXPECT_EQ(md.optimal_block_size(16000), 160u);
                 }},
        KindCase{"enhancement_no_options",
                 [](ByteWriter& w) {
                   w.varint(0);
                   // The window (400) differs from the FFT size (512), so reading the two in the
                   // wrong order would fail the check.
                   stft(w, 16000, 512, 400, 1, 160);
                   // Lookahead 0, then four absent options: level, scale, VAD settings and
                   // dynamic_oa.
                   w.varint(0).tag(false).tag(false).tag(false).tag(false);
                 },
                 ModelKind::Enhancement,
                 [](const ModelMetadata& md) {
                   EXPECT_EQ(md.stft().symmetry, WindowSymmetry::Symmetric);
                   EXPECT_EQ(md.stft().window_size, 400u);
                   EXPECT_FALSE(md.default_enhancement_level().has_value());
                   EXPECT_FALSE(md.enhancement_level_scale().has_value());
                   EXPECT_EQ(md.dynamic_oa(), nullptr);
                   EXPECT_EQ(md.optimal_sample_rate(), 16000u);
                   // Scaling upwards works the same way: 160 * 48000 / 16000 = 480.
                   EXPECT_EQ(md.optimal_block_size(48000), 480u);
                 }},
        KindCase{"tse_enhancement",
                 [](ByteWriter& w) {
                   w.varint(1);
                   stft(w, 48000, 960, 960, 0, 480);
                   // This kind has one more integer than plain enhancement, the voiceprint length
                   // 192 right after the lookahead. The level and the VAD settings are absent, the
                   // scale and dynamic_oa present.
                   w.varint(2).varint(192).tag(false).tag(true).f32(2.0f).tag(false).tag(true);
                   dynamic_oa(w);
                 },
                 ModelKind::TseEnhancement,
                 [](const ModelMetadata& md) {
                   EXPECT_EQ(md.lookahead_frames(), 2u);
                   EXPECT_EQ(md.get_if<TseEnhancementMetadata>()->voiceprint_len, 192u);
                   EXPECT_FALSE(md.default_enhancement_level().has_value());
                   EXPECT_EQ(md.enhancement_level_scale(), 2.0f);
                   EXPECT_NE(md.dynamic_oa(), nullptr);
                 }},
        KindCase{"vad",
                 [](ByteWriter& w) {
                   w.varint(2);
                   stft(w, 16000, 320, 320, 0, 160);
                   w.varint(1);
                   vad_config(w);
                 },
                 ModelKind::Vad,
                 [](const ModelMetadata& md) {
                   EXPECT_EQ(md.lookahead_frames(), 1u);
                   const auto* v = md.get_if<VadMetadata>();
                   EXPECT_EQ(v->vad.sensitivity, 0.6f);
                   // The carried duration of 2 s and 500'000'000 ns converts to 2.5 seconds.
                   EXPECT_FLOAT_EQ(v->vad.speech_hold_duration.as_secs_f32(), 2.5f);
                   EXPECT_FALSE(md.default_enhancement_level().has_value());
                   EXPECT_EQ(md.dynamic_oa(), nullptr);
                 }},
        KindCase{"analysis",
                 [](ByteWriter& w) {
                   w.varint(3);
                   stft(w, 16000, 512, 512, 0, 256);
                   // Frame count, analysis count, then the three postprocessing weights; a
                   // negative weight is legal.
                   w.varint(1000).varint(100).f32(1.0f).f32(0.0f).f32(-0.5f);
                   // The optional streaming entry is one tag followed by both numbers of the pair.
                   w.tag(true).varint(7).varint(300);
                 },
                 ModelKind::Analysis,
                 [](const ModelMetadata& md) {
                   const auto* a = md.get_if<AnalysisMetadata>();
                   EXPECT_EQ(a->analysis_frames, 1000u);
                   EXPECT_EQ(a->analysis_count, 100u);
                   EXPECT_EQ(a->postprocessing.weights[0], 1.0f);
                   EXPECT_EQ(a->postprocessing.weights[2], -0.5f);
                   ASSERT_TRUE(a->streaming.has_value());
                   EXPECT_EQ(a->streaming->first, 7u);
                   EXPECT_EQ(a->streaming->second, 300u);
                   // This kind stores no lookahead, so the common accessor reports 0.
                   EXPECT_EQ(md.lookahead_frames(), 0u);
                 }},
        KindCase{"identity", [](ByteWriter& w) { w.varint(4); }, ModelKind::Identity,
                 [](const ModelMetadata& md) {
                   EXPECT_EQ(md.stft(), identity_stft_config());
                   // Identity metadata is only its index, so the framing comes from a built-in
                   // default. Comparing against literal values as well pins that default, which
                   // the line above alone would not do.
                   EXPECT_EQ(md.stft(), (StftConfig{48000, 960, 960, WindowType::Hann,
                                                    WindowSymmetry::Periodic, 480}));
                   EXPECT_EQ(md.lookahead_frames(), 0u);
                   EXPECT_EQ(md.optimal_sample_rate(), 48000u);
                   EXPECT_EQ(md.optimal_block_size(16000), 160u);
                   EXPECT_EQ(md.dynamic_oa(), nullptr);
                 }},
        KindCase{"enrollment",
                 [](ByteWriter& w) {
                   w.varint(5);
                   stft(w, 16000, 512, 400, 0, 160);
                   // The three parameters after the frame count get distinct values so that a
                   // mix-up of their order is caught.
                   w.varint(3000).varint(11).varint(22).varint(33);
                 },
                 ModelKind::Enrollment,
                 [](const ModelMetadata& md) {
                   const auto* e = md.get_if<EnrollmentMetadata>();
                   EXPECT_EQ(e->enrollment_frames, 3000u);
                   EXPECT_EQ(e->enrollment_param_b, 11u);
                   EXPECT_EQ(e->enrollment_param_c, 22u);
                   EXPECT_EQ(e->enrollment_param_d, 33u);
                   EXPECT_EQ(md.lookahead_frames(), 0u);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// One metadata record that must not decode; write produces the bytes up to and, where it matters,
// past the bad field.
struct RejectCase {
  const char* name;
  std::function<void(ByteWriter&)> write;
};

class MetadataRejectTest : public ::testing::TestWithParam<RejectCase> {};

// Asserts the failure first, because the error can be read only from a failed result.
TEST_P(MetadataRejectTest, FailsTheLoadAsDecode) {
  ByteWriter w;
  GetParam().write(w);
  auto m = load_with_metadata(w.bytes());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
}

// Apart from the one truncated record, each case is well formed up to a single bad value, so the
// decode error can be put down to that value.
INSTANTIATE_TEST_SUITE_P(
    Rejects, MetadataRejectTest,
    ::testing::Values(
        RejectCase{"kind_index_6", [](ByteWriter& w) { w.varint(6); }},
        RejectCase{"window_type_1",
                   [](ByteWriter& w) {
                     // The framing is spelled out by hand because the stft helper always writes
                     // window type 0, and this case needs 1 in that place.
                     w.varint(2).varint(16000).varint(320).varint(320).varint(1).varint(0);
                     w.varint(160).varint(0);
                     vad_config(w);
                   }},
        RejectCase{"window_symmetry_2",
                   [](ByteWriter& w) {
                     w.varint(2);
                     stft(w, 16000, 320, 320, 2, 160);
                     w.varint(0);
                     vad_config(w);
                   }},
        RejectCase{"sample_rate_as_u64",
                   [](ByteWriter& w) {
                     // The value 16000 is an ordinary rate; what gets refused is the wide integer
                     // marker written in front of it.
                     w.varint(2).varint_with_marker(253, 16000).varint(320).varint(320);
                     w.varint(0).varint(0).varint(160).varint(0);
                     vad_config(w);
                   }},
        RejectCase{"duration_carry_overflow",
                   [](ByteWriter& w) {
                     w.varint(2);
                     stft(w, 16000, 320, 320, 0, 160);
                     // 1'000'000'000 ns is exactly one second, so normalising would add 1 to a
                     // seconds count already at its maximum. That has to be an error, not a wrap
                     // to 0.
                     w.varint(0).f32(0.5f).duration(std::numeric_limits<std::uint64_t>::max(),
                                                    1'000'000'000);
                     w.duration(0, 0);
                   }},
        RejectCase{"option_tag_2",
                   [](ByteWriter& w) {
                     w.varint(3);
                     stft(w, 16000, 512, 512, 0, 256);
                     // An option tag is 0 or 1; the 2 stands where the streaming tag belongs.
                     w.varint(1).varint(1).f32(1).f32(1).f32(1).u8(2);
                   }},
        RejectCase{"truncated_stft", [](ByteWriter& w) { w.varint(0).varint(48000); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The block size is hop * requested rate / model rate. The cases cover a zero divisor, a product
// too wide for 64 bits and a quotient too large for the return type.
TEST(ModelMetadata, OptimalBlockSizeNeverDividesByZeroOrWraps) {
  ByteWriter zero_rate;
  zero_rate.varint(0);
  stft(zero_rate, 0, 512, 512, 0, 256);
  zero_rate.varint(0).tag(false).tag(false).tag(false).tag(false);
  auto m = load_with_metadata(zero_rate.bytes());
  ASSERT_TRUE(m.ok()) << m.error().message;  // ranges are not checked when loading
  // With a model rate of 0 the result is 0 and no division takes place.
  EXPECT_EQ(m->metadata().optimal_block_size(48000), 0u);

  // rate * hop exceeds 64 bits: the quotient is still right (hop * 2 here).
  ByteWriter huge_hop;
  huge_hop.varint(0);
  stft(huge_hop, 24000, 512, 512, 0, std::uint64_t{1} << 60);
  huge_hop.varint(0).tag(false).tag(false).tag(false).tag(false);
  m = load_with_metadata(huge_hop.bytes());
  ASSERT_TRUE(m.ok()) << m.error().message;
  // 2^60 * 48000 does not fit in 64 bits, yet dividing by 24000 must still give exactly 2^61.
  EXPECT_EQ(m->metadata().optimal_block_size(48000), std::size_t{1} << 61);
  // Here the rate ratio is 48000 * 32 / 24000 = 64, so the true result is 2^66. It does not fit
  // and is clamped to the largest size_t.
  EXPECT_EQ(m->metadata().optimal_block_size(48000 * 32), std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace qel::model
