/*
 * Drives the model pipeline one hop at a time with a scripted network and compares its output with
 * signals built separately. The run helpers copy the input, push it through enhance in place and
 * record latch, gain and statistics after the hop, while wet_of and dry_of supply the two signals
 * a mix is made of. Expected outputs follow from those: a weighted sum for the plain mix, equal
 * halves while routing is undecided, and a gain ramp on top once the smart mixer gates.
 * Environment overrides are read at construction or at initialise, so tests set them before that
 * step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "processor/model_pipeline.h"
#include "processor/test_support.h"

namespace qel::engine {
namespace {

using testing::ScopedEnv;
using testing::ScriptedRunner;

constexpr std::size_t kHop = 160;  // 16 kHz host rate for the 16 kHz model

// Clears every variable the pipeline reads for the duration of a test.
class PipelineTest : public ::testing::Test {
 protected:
  ScopedEnv routing_{ModelPipeline::kDisableRoutingVar, std::nullopt};
  ScopedEnv skip_{ModelPipeline::kSkipPostprocessingVar, std::nullopt};
  ScopedEnv low_{ModelPipeline::kLowClipVar, std::nullopt};
  ScopedEnv max_{ModelPipeline::kThresholdMaxVar, std::nullopt};
  ScopedEnv dry_wet_{ModelPipeline::kMaxDryWetVar, std::nullopt};
  ScopedEnv smoothing_{ModelPipeline::kSmoothingTimeVar, std::nullopt};
};

// Result of one run. latched and gain hold one entry per hop, so entry 9 describes the state after
// samples 1440 to 1599, while stats is a single total because the same object goes into each
// enhance call.
struct PipelineRun {
  std::vector<float> out;
  std::vector<bool> latched;  // per hop, after it
  std::vector<float> gain;    // per hop, after it
  telemetry::CallStatistics stats;
};

// Feeds x hop by hop through enhance; `level_at(hop)` gives λ (μ = λ).
template <class LevelFn>
PipelineRun run(ModelPipeline& p, ScriptedRunner& runner, const std::vector<float>& x,
                LevelFn level_at, bool energies = false) {
  PipelineRun r;
  r.out = x;
  // x must hold whole hops. With 170 samples the second pass would still start, since 160 < 170,
  // and its span would reach to sample 320, past the end of the buffer.
  for (std::size_t h = 0; h * kHop < x.size(); ++h) {
    MixInputs in;
    in.level = in.wet_mix = level_at(h);
    in.accumulate_energy = energies;
    EXPECT_TRUE(
        p.enhance(runner, std::span<float>(r.out.data() + h * kHop, kHop), in, r.stats).ok());
    r.latched.push_back(p.routing_latched());
    r.gain.push_back(p.smart_mixer() ? p.smart_mixer()->gain() : 1.0f);
  }
  return r;
}

PipelineRun run(ModelPipeline& p, ScriptedRunner& runner, const std::vector<float>& x,
                float level = 1.0f, bool energies = false) {
  return run(
      p, runner, x, [level](std::size_t) { return level; }, energies);
}

// The wet signal: the same runner through a pipeline without mixer at μ = 1.
std::vector<float> wet_of(const std::vector<float>& x, float spectrum_gain = 1.0f) {
  ModelPipeline plain(testing::enhancement_metadata());
  ScriptedRunner r(testing::enhancement_metadata(), {}, spectrum_gain);
  return run(plain, r, x).out;
}

// Frame minus hop, 320 - 160 = 160 samples. This holds for the 16 kHz framing without lookahead; K
// lookahead frames would add K * 160.
std::vector<float> dry_of(const std::vector<float>& x) { return testing::delayed(x, 320 - 160); }

// Before initialise the pipeline reports the model's own framing. Initialising at 48 kHz scales
// frame and hop by 48000 / 16000 = 3, and the delay becomes 480 + 2 * 480 = 1440 samples. The
// spectrum stays at 320 / 2 + 1 = 161 bins, since the network keeps its native resolution.
TEST_F(PipelineTest, GeometryAtNativeAndHostRates) {
  ModelPipeline p(testing::enhancement_metadata(std::nullopt, 2));
  EXPECT_EQ(p.fft_size(), 320u);
  EXPECT_EQ(p.hop_size(), 160u);
  EXPECT_EQ(p.lookahead_frames(), 2u);
  EXPECT_EQ(p.dry_delay(), 160u + 2 * 160u);
  ASSERT_TRUE(p.initialize(48000, 448).ok());
  EXPECT_EQ(p.fft_size(), 960u);
  EXPECT_EQ(p.hop_size(), 480u);
  EXPECT_EQ(p.algorithmic_delay(), 480u + 2 * 480u);
  EXPECT_EQ(p.dry_delay(), p.algorithmic_delay());
  EXPECT_EQ(p.spectrum().size(), 161u);
}

TEST_F(PipelineTest, DetectorKindsHaveNoDryDelayButReportTheSameDelay) {
  model::VadMetadata vad;
  vad.stft = testing::stft_16k();
  vad.lookahead_frames = 1;
  ModelPipeline p{model::ModelMetadata(vad)};
  EXPECT_EQ(p.dry_delay(), 0u);
  EXPECT_EQ(p.algorithmic_delay(), 160u + 160u);
}

// At level 1 the dry share is 1 - 1 = 0, so the mix must equal the wet signal exactly. The
// reference calls the transform directly, because wet_of goes through the same mixing code and
// would hide an error in it.
TEST_F(PipelineTest, PlainMixAtFullLevelIsExactlyTheWetSignal) {
  const auto x = testing::noise(40 * kHop);
  for (float gain : {1.0f, 0.5f}) {
    ModelPipeline p(testing::enhancement_metadata());
    ScriptedRunner r(testing::enhancement_metadata(), {}, gain);
    const PipelineRun out = run(p, r, x, 1.0f);
    // Wet by hand: forward, runner, inverse on a transform of its own.
    dsp::VirtualRateStft stft(testing::stft_16k(), 16000, 16000);
    std::vector<std::complex<float>> spec(161);
    std::vector<float> wet(x.size());
    for (std::size_t h = 0; h * kHop < x.size(); ++h) {
      stft.forward(std::span<const float>(x.data() + h * kHop, kHop), spec);
      for (auto& c : spec) c *= gain;
      stft.inverse(spec, std::span<float>(wet.data() + h * kHop, kHop));
    }
    EXPECT_EQ(out.out, wet) << "gain " << gain;
  }
}

// With a silent wet signal only the dry share remains. The comparison can be exact because 1.0f -
// 0.3f gives the same float as 0.7f; another level may need a tolerance.
TEST_F(PipelineTest, PlainMixWeightsWetAndDry) {
  const auto x = testing::noise(20 * kHop);
  ModelPipeline p(testing::enhancement_metadata());
  ScriptedRunner r(testing::enhancement_metadata(), {}, 0.0f);  // wet is silence
  const PipelineRun out = run(p, r, x, 0.3f);
  const auto dry = dry_of(x);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(out.out[i], 0.7f * dry[i]) << i;
}

TEST_F(PipelineTest, DelayOnlyStepDelaysByTheDryDelay) {
  ModelPipeline p(testing::enhancement_metadata(std::nullopt, 1));
  auto x = testing::noise(10 * kHop);
  const auto expected = testing::delayed(x, p.dry_delay());
  for (std::size_t h = 0; h < 10; ++h) p.delay_only(std::span<float>(x.data() + h * kHop, kHop));
  EXPECT_EQ(x, expected);
}

TEST_F(PipelineTest, StatisticsCountClippingAndEnergies) {
  ModelPipeline p(testing::enhancement_metadata());
  ScriptedRunner r(testing::enhancement_metadata(), {}, 0.5f);
  std::vector<float> x = testing::noise(8 * kHop, 0.5f);
  x[3] = 1.0f;
  x[4] = -1.0f;
  x[5] = 0.99999994f;
  x[6] = 2.0f;
  // These hops must stay under the energy gate used below: the wet amplitude is about 0.5 * 1e-4,
  // so the mean square is about 2.5e-9 against a limit of 1e-4.
  for (std::size_t i = 4 * kHop; i < 6 * kHop; ++i) x[i] = 1e-4f;  // two quiet hops
  const PipelineRun out = run(p, r, x, 1.0f, /*energies=*/true);
  EXPECT_EQ(out.stats.processed_samples, 8 * kHop);
  EXPECT_EQ(out.stats.input_clipping, 3u);
  std::uint64_t clipped = 0;
  for (float v : out.out) clipped += std::fabs(v) >= 1.0f;
  EXPECT_EQ(out.stats.output_clipping, clipped);

  const auto wet = wet_of(x, 0.5f);
  const auto dry = dry_of(x);
  double speech = 0, noise = 0;
  for (std::size_t h = 0; h < 8; ++h) {
    float ew = 0, ed = 0;
    for (std::size_t i = h * kHop; i < (h + 1) * kHop; ++i) {
      ew += wet[i] * wet[i];
      ed += dry[i] * dry[i];
    }
    // A hop counts only if its mean wet energy per sample reaches 1e-4. The clamp at 0 keeps a hop
    // whose wet signal is louder than the dry one from lowering the noise total.
    if (ew / kHop >= 1e-4f) {
      speech += ew;
      noise += std::max(ed - ew, 0.0f);
    }
  }
  // Without this check, a reference and an engine that both stayed at zero would agree and the
  // test would pass.
  EXPECT_GT(speech, 0.0);
  // Single-precision sums per hop; the engine's summation order is its own.
  EXPECT_NEAR(out.stats.speech_energy, speech, 1e-5 * speech);
  EXPECT_NEAR(out.stats.noise_energy, noise, 1e-5 * noise);
}

// ---- smart mixer --------------------------------------------------------------------------

TEST_F(PipelineTest, MixerStateAtInitialise) {
  // Expected values follow from a hop of 10 ms. A hold of 0.1 s is 10 hops, which gives the hold
  // threshold 10 and a window of twice that. A hold of 0.025 s is 2.5 hops, rounded to 3, hence 3
  // and 6. Ten seconds would need a window of 2000 hops and is limited to 600. A zero hold leaves
  // an empty window, yet the threshold stays at 1.
  struct Case {
    double hold_s, min_speech_s, smoothing_s;
    std::uint32_t rate;
    std::size_t window, min_hops, hold_threshold;
    std::int32_t ramp;
  };
  for (const Case& c :
       {Case{0.1, 0.02, 0.02, 16000, 20, 2, 10, 320}, Case{0.1, 0.02, 0.02, 48000, 20, 2, 10, 960},
        Case{0.025, 0.015, 0.0, 16000, 6, 2, 3, 0},       // 2.5 and 1.5 round up
        Case{10.0, 0.0, 1.0, 16000, 600, 0, 300, 16000},  // window capped
        Case{0.0, 0.0, 0.0, 16000, 0, 0, 1, 0}}) {
    auto cfg = testing::mixer_config();
    cfg.hold_duration = testing::seconds(c.hold_s);
    cfg.min_speech_duration = testing::seconds(c.min_speech_s);
    cfg.smoothing_time = testing::seconds(c.smoothing_s);
    ModelPipeline p(testing::enhancement_metadata(cfg));
    ASSERT_TRUE(p.initialize(c.rate, 0).ok());
    const SmartMixer& m = *p.smart_mixer();
    EXPECT_EQ(m.window(), c.window) << c.hold_s;
    EXPECT_EQ(m.min_speech_hops(), c.min_hops) << c.min_speech_s;
    EXPECT_EQ(m.hold_threshold(), c.hold_threshold);
    EXPECT_EQ(m.ramp_length(), c.ramp);
    // The coefficient leaves 1 % of the distance to the target after one ramp length: for 320
    // samples it is 0.01^(1/320), about 0.9857. A ramp of 0 is left out, as the exponent would
    // divide by zero.
    if (c.ramp > 0) {
      EXPECT_EQ(m.ramp_coefficient(), std::pow(0.01f, 1.0f / c.ramp));
    }
    EXPECT_EQ(m.threshold(), 0.6f);
    EXPECT_EQ(m.wet_weight(), 1.0f);
    EXPECT_EQ(m.gain(), 0.0f);
    EXPECT_EQ(p.routing_count(), 5u);  // native rate, whatever the host rate
  }
}

// The gain ramp the mixer should follow: target 1 from hop `open` on, S > hop, so the ramp
// never ends inside a hop.
std::vector<float> expected_gain(std::size_t hops, std::size_t open, float a) {
  std::vector<float> g(hops * kHop, 0.0f);
  float gain = 0.0f;
  // One step of an exponential approach to 1: the first open sample gets 1 - a, about 0.014 for a
  // 320-sample ramp, and after 320 samples the gain is about 0.99.
  for (std::size_t i = open * kHop; i < g.size(); ++i) g[i] = gain = gain * a + (1.0f - a);
  return g;
}

TEST_F(PipelineTest, GainStartsClosedAndOpensOnSpeech) {
  // The routing variable is read by the constructor, so it has to be set before p exists. With
  // routing off the gate works from the first hop instead of after the latch.
  ScopedEnv no_routing(ModelPipeline::kDisableRoutingVar, "1");
  const auto cfg = testing::mixer_config();
  ModelPipeline p(testing::enhancement_metadata(cfg));
  ASSERT_TRUE(p.routing_disabled());
  std::vector<float> script(5, 0.0f);
  script.resize(30, 0.9f);
  ScriptedRunner r(testing::enhancement_metadata(cfg), script);
  const auto x = testing::noise(30 * kHop);
  const PipelineRun out = run(p, r, x);
  const auto wet = wet_of(x);
  // Hop 5 is the first above the threshold; min speech of 2 hops opens the gate at hop 6.
  const auto g = expected_gain(30, 6, p.smart_mixer()->ramp_coefficient());
  for (std::size_t i = 0; i < 6 * kHop; ++i) ASSERT_EQ(out.out[i], 0.0f) << i;
  for (std::size_t i = 6 * kHop; i < x.size(); ++i)
    ASSERT_NEAR(out.out[i], wet[i] * g[i], 1e-6f) << i;
  EXPECT_GT(out.gain.back(), 0.99f);
  EXPECT_TRUE(p.smart_mixer()->detected());
}

// A ramp length of 0 means that the gain does not move, not that it jumps to its target. The check
// on detected() rules out undetected speech as the cause of the silence.
TEST_F(PipelineTest, ZeroSmoothingKeepsTheGainWhereItIs) {
  ScopedEnv no_routing(ModelPipeline::kDisableRoutingVar, "1");
  auto cfg = testing::mixer_config();
  cfg.smoothing_time = testing::seconds(0.0);
  ModelPipeline p(testing::enhancement_metadata(cfg));
  ScriptedRunner r(testing::enhancement_metadata(cfg), {0.9f});
  const PipelineRun out = run(p, r, testing::noise(20 * kHop));
  EXPECT_TRUE(p.smart_mixer()->detected());
  for (float v : out.out) ASSERT_EQ(v, 0.0f);
}

// The counter goes 1, 2, 3 over hops 0 to 2, falls to 0 at hop 3 and reaches 5 at hop 8. The latch
// needs a count above the routing count of 5, so hops 0 to 8 must still be equal halves of wet and
// dry.
TEST_F(PipelineTest, RoutingPhaseMixesHalfAndHalfUntilLatched) {
  const auto cfg = testing::mixer_config();  // routing count 5, threshold 0.65
  ModelPipeline p(testing::enhancement_metadata(cfg));
  ASSERT_FALSE(p.routing_disabled());
  // A hop exactly at the threshold restarts the count; the latch comes on the sixth
  // consecutive hop above it (hop 9).
  const std::vector<float> script = {0.9f, 0.9f, 0.9f, 0.65f, 0.9f, 0.9f,
                                     0.9f, 0.9f, 0.9f, 0.9f,  0.9f};
  ScriptedRunner r(testing::enhancement_metadata(cfg), script, 0.25f);
  const auto x = testing::noise(20 * kHop);
  const PipelineRun out = run(p, r, x);
  const auto wet = wet_of(x, 0.25f);
  const auto dry = dry_of(x);
  for (std::size_t h = 0; h < 9; ++h) {
    EXPECT_FALSE(out.latched[h]) << h;
    for (std::size_t i = h * kHop; i < (h + 1) * kHop; ++i)
      ASSERT_EQ(out.out[i], 0.5f * wet[i] + 0.5f * dry[i]) << i;
  }
  EXPECT_TRUE(out.latched[9]);
  // From the latch on the gated mix runs, starting from a closed gain.
  EXPECT_NEAR(out.out[9 * kHop], 0.0f, 0.05f * std::fabs(wet[9 * kHop]) + 1e-7f);
  EXPECT_LT(out.gain[9], 1.0f);
  p.reset_dsp();
  EXPECT_FALSE(p.routing_latched());
  EXPECT_EQ(p.routing_counter(), 0u);
}

TEST_F(PipelineTest, RoutingCounterRestartsAtOrBelowThreshold) {
  ModelPipeline p(testing::enhancement_metadata(testing::mixer_config()));
  ScriptedRunner r(testing::enhancement_metadata(testing::mixer_config()),
                   {0.9f, 0.9f, 0.65f, 0.7f, 0.1f, 0.7f});
  std::vector<std::uint32_t> counters;
  auto x = testing::noise(6 * kHop);
  telemetry::CallStatistics stats;
  for (std::size_t h = 0; h < 6; ++h) {
    ASSERT_TRUE(p.enhance(r, std::span<float>(x.data() + h * kHop, kHop), {}, stats).ok());
    counters.push_back(p.routing_counter());
  }
  EXPECT_EQ(counters, (std::vector<std::uint32_t>{1, 2, 0, 1, 0, 1}));
}

// The threshold is the larger of sqrt(level) * 0.6 and the low clip. When it moves, earlier
// decisions were made against another threshold and are dropped.
TEST_F(PipelineTest, LevelChangeMovesThresholdAndClearsDecisions) {
  ScopedEnv no_routing(ModelPipeline::kDisableRoutingVar, "1");
  struct Case {
    float low_clip;
    float new_level;
    float threshold;
    bool cleared;
  };
  for (const Case& c : {Case{0.2f, 0.25f, 0.3f, true},  // sqrt(0.25) * 0.6
                        Case{0.4f, 0.25f, 0.4f, true},  // the clip is larger
                        // A move below 2^-18 relative keeps the threshold and the decisions.
                        Case{0.2f, std::nextafter(1.0f, 0.0f), 0.6f, false}}) {
    auto cfg = testing::mixer_config();
    cfg.vad_threshold_low_clip = c.low_clip;
    ModelPipeline p(testing::enhancement_metadata(cfg));
    // Twelve speech hops fill the hold window past its threshold of 10, then silence.
    std::vector<float> script(12, 0.9f);
    // 0.1 lies below the threshold in all three cases, so the last hop is not speech itself. The
    // twelve speech hops before it exceed the hold threshold of 10, so detected() would remain
    // true unless the level change cleared them.
    script.push_back(0.1f);
    ScriptedRunner r(testing::enhancement_metadata(cfg), script);
    const PipelineRun out = run(p, r, testing::noise(13 * kHop),
                                [&](std::size_t h) { return h < 12 ? 1.0f : c.new_level; });
    EXPECT_FLOAT_EQ(p.smart_mixer()->threshold(), c.threshold) << c.low_clip;
    EXPECT_EQ(p.smart_mixer()->detected(), !c.cleared) << c.new_level;
    EXPECT_FLOAT_EQ(p.smart_mixer()->wet_weight(), c.new_level * cfg.max_dry_wet);
  }
}

// The gain multiplies the finished mix, dry part included, so a closed gate gives silence and not
// the dry signal. With wet silent and the weight at 0.5, a sample is 0.5 * dry times the ramp
// gain.
TEST_F(PipelineTest, MaxDryWetOverrideMixesHalfAndHalfBeforeGating) {
  ScopedEnv no_routing(ModelPipeline::kDisableRoutingVar, "1");
  ScopedEnv dry_wet(ModelPipeline::kMaxDryWetVar, "0.5");
  const auto cfg = testing::mixer_config();
  ModelPipeline p(testing::enhancement_metadata(cfg));
  EXPECT_EQ(p.smart_mixer()->wet_weight(), 0.5f);
  ScriptedRunner r(testing::enhancement_metadata(cfg), {0.9f}, 0.0f);  // wet is silence
  const auto x = testing::noise(20 * kHop);
  const PipelineRun out = run(p, r, x);
  const auto dry = dry_of(x);
  // Speech from hop 0; the gate opens at hop 1 (second hop above the threshold).
  const auto g = expected_gain(20, 1, p.smart_mixer()->ramp_coefficient());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(out.out[i], 0.5f * dry[i] * g[i], 1e-7f);
}

struct OverrideCase {
  const char* variable;
  std::optional<std::string> value;
  float wet_weight;
  float threshold;
  std::int32_t ramp;
};

class MixerOverride : public PipelineTest, public ::testing::WithParamInterface<OverrideCase> {};

// Model values: max_dry_wet 1, threshold max(0.6, 0.2), smoothing 0.02 s (320 samples).
TEST_P(MixerOverride, AppliedOrIgnored) {
  const OverrideCase& c = GetParam();
  ModelPipeline p(testing::enhancement_metadata(testing::mixer_config()));
  {
    // Read at initialise, not at construction.
    ScopedEnv env(c.variable, c.value);
    ASSERT_TRUE(p.initialize(16000, 0).ok());
    EXPECT_EQ(p.smart_mixer()->wet_weight(), c.wet_weight);
    EXPECT_EQ(p.smart_mixer()->threshold(), c.threshold);
    EXPECT_EQ(p.smart_mixer()->ramp_length(), c.ramp);
  }
  // The variable is no longer set here, and a second initialise has to return to the model values
  // instead of keeping the earlier override.
  ASSERT_TRUE(p.initialize(16000, 0).ok());
  EXPECT_EQ(p.smart_mixer()->wet_weight(), 1.0f);
  EXPECT_EQ(p.smart_mixer()->ramp_length(), 320);
}

constexpr const char* kDryWet = ModelPipeline::kMaxDryWetVar;
constexpr const char* kMax = ModelPipeline::kThresholdMaxVar;
constexpr const char* kClip = ModelPipeline::kLowClipVar;
constexpr const char* kSmooth = ModelPipeline::kSmoothingTimeVar;

// A value is taken only if the whole string is a decimal number: a sign, a bare fraction and an
// exponent are accepted, while a leading space, trailing text, hexadecimal and an exponent without
// digits are not. The maximum replaces the 0.6 in max(0.6, 0.2), and a low clip of 0.9 wins as
// max(0.6, 0.9). A smoothing time of 0.01 s is 0.01 * 16000 = 160 samples; 0 is valid, negative
// times are ignored.
INSTANTIATE_TEST_SUITE_P(
    Values, MixerOverride,
    ::testing::Values(
        OverrideCase{kDryWet, "0.5", 0.5f, 0.6f, 320},
        OverrideCase{kDryWet, "+0.5", 0.5f, 0.6f, 320},
        OverrideCase{kDryWet, ".5", 0.5f, 0.6f, 320},
        OverrideCase{kDryWet, "5E-1", 0.5f, 0.6f, 320},
        OverrideCase{kDryWet, "abc", 1.0f, 0.6f, 320}, OverrideCase{kDryWet, "", 1.0f, 0.6f, 320},
        OverrideCase{kDryWet, "0.5x", 1.0f, 0.6f, 320},
        OverrideCase{kDryWet, " 0.5", 1.0f, 0.6f, 320},
        OverrideCase{kDryWet, "0x1p-1", 1.0f, 0.6f, 320},
        OverrideCase{kDryWet, "1e", 1.0f, 0.6f, 320}, OverrideCase{kDryWet, ".", 1.0f, 0.6f, 320},
        OverrideCase{kDryWet, "\xff", 1.0f, 0.6f, 320},  // not UTF-8: absent
        OverrideCase{kMax, "0.8", 1.0f, 0.8f, 320}, OverrideCase{kClip, "0.9", 1.0f, 0.9f, 320},
        // Non-finite weights and thresholds would make every output sample NaN: ignored.
        OverrideCase{kDryWet, "nan", 1.0f, 0.6f, 320},
        OverrideCase{kDryWet, "-inf", 1.0f, 0.6f, 320},
        OverrideCase{kMax, "inf", 1.0f, 0.6f, 320}, OverrideCase{kClip, "NaN", 1.0f, 0.6f, 320},
        OverrideCase{kSmooth, "0.01", 1.0f, 0.6f, 160}, OverrideCase{kSmooth, "0", 1.0f, 0.6f, 0},
        OverrideCase{kSmooth, "-0.01", 1.0f, 0.6f, 320},
        OverrideCase{kSmooth, "inf", 1.0f, 0.6f, 320},
        OverrideCase{kSmooth, "NaN", 1.0f, 0.6f, 320},
        OverrideCase{kSmooth, "later", 1.0f, 0.6f, 320}));

// Only presence counts: "0" turns the flag on as much as "yes" does, whereas bytes that are not
// valid UTF-8 count as absent.
TEST_F(PipelineTest, PresenceVariablesAreReadAtConstruction) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    bool present;
  };
  for (const Case& c : {Case{ModelPipeline::kDisableRoutingVar, "", true},
                        Case{ModelPipeline::kDisableRoutingVar, "0", true},
                        Case{ModelPipeline::kDisableRoutingVar, "\xc3\x28", false},
                        Case{ModelPipeline::kSkipPostprocessingVar, "yes", true},
                        Case{ModelPipeline::kSkipPostprocessingVar, std::nullopt, false}}) {
    // The optional lets the pipeline be built inside the variable's scope and outlive it, so the
    // flags are read after that scope has ended and must come from construction.
    std::optional<ModelPipeline> p;
    {
      ScopedEnv env(c.variable, c.value);
      p.emplace(testing::enhancement_metadata(testing::mixer_config()));
    }
    const bool flag = std::string(c.variable) == ModelPipeline::kDisableRoutingVar
                          ? p->routing_disabled()
                          : p->postprocessing_skipped();
    EXPECT_EQ(flag, c.present) << c.variable;
  }
}

TEST_F(PipelineTest, SkippedPostprocessingUsesThePlainMix) {
  ScopedEnv skip(ModelPipeline::kSkipPostprocessingVar, "");
  const auto cfg = testing::mixer_config();
  ModelPipeline p(testing::enhancement_metadata(cfg));
  ScriptedRunner r(testing::enhancement_metadata(cfg), {}, 0.0f);  // no probability needed
  const auto x = testing::noise(10 * kHop);
  const PipelineRun out = run(p, r, x, 0.25f);
  const auto dry = dry_of(x);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(out.out[i], 0.75f * dry[i]);
}

// The mixer needs a speech probability to decide on, and an empty script supplies none. The
// pipeline throws Fatal here instead of returning a status; RealtimeProcessor::create refuses such
// a pairing earlier, when the runner has no detector head.
TEST_F(PipelineTest, MixerWithoutProbabilityIsAnInternalError) {
  ModelPipeline p(testing::enhancement_metadata(testing::mixer_config()));
  ScriptedRunner r(testing::enhancement_metadata(testing::mixer_config()), {});
  auto x = testing::noise(kHop);
  telemetry::CallStatistics stats;
  EXPECT_THROW((void)p.enhance(r, x, {}, stats), Fatal);
}

TEST_F(PipelineTest, ResetDspClearsGainAndTransform) {
  ScopedEnv no_routing(ModelPipeline::kDisableRoutingVar, "1");
  const auto cfg = testing::mixer_config();
  ModelPipeline a(testing::enhancement_metadata(cfg));
  ScriptedRunner ra(testing::enhancement_metadata(cfg), {0.9f});
  run(a, ra, testing::noise(20 * kHop, 0.5f, 7));
  EXPECT_GT(a.smart_mixer()->gain(), 0.5f);
  a.reset_dsp();
  a.clear_dry_delay();
  EXPECT_EQ(a.smart_mixer()->gain(), 0.0f);
  EXPECT_FALSE(a.smart_mixer()->detected());
  // Same output as a fresh pipeline from here on.
  ModelPipeline b(testing::enhancement_metadata(cfg));
  ScriptedRunner rb(testing::enhancement_metadata(cfg), {0.9f});
  const auto x = testing::noise(10 * kHop, 0.5f, 9);
  EXPECT_EQ(run(a, ra, x).out, run(b, rb, x).out);
}

}  // namespace
}  // namespace qel::engine
