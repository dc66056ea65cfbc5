/*
 * Runs whole processors, from creation through initialise to process calls, and compares much of
 * their output with a delayed copy of the input. The feed helpers cut a signal into fixed or
 * varying blocks and process it in place; the comparison is exact where the network is off and has
 * a tolerance where audio passes through the transform. The delay is read after initialise,
 * because it depends on rate and block size. Parameters and reset requests go through the context
 * and are picked up by process calls. Other tests cover refused models, rates and block lengths,
 * and the sample counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/model_writer.h"
#include "model_runner/stub_runners.h"
#include "processor/realtime_processor.h"
#include "processor/test_support.h"

namespace qel::engine {
namespace {

using model::ModelKind;
using model::NetworkKind;

// Throws instead of asserting, since the fatal gtest macros need a function that returns void.
std::unique_ptr<RealtimeProcessor> make(std::shared_ptr<const model::ModelStorage> storage) {
  auto created = RealtimeProcessor::create(std::move(storage), {});
  if (!created.ok()) throw std::runtime_error("processor not created");
  return std::move(created.value());
}

// Takes a runner directly, without model storage; detector_head states whether the runner supplies
// speech probabilities, which a mixer model requires.
std::unique_ptr<RealtimeProcessor> make(std::unique_ptr<runner::EnhancementModelInterface> r,
                                        bool detector_head = false) {
  auto created = RealtimeProcessor::create(
      runner::RuntimeModel::from_enhancement_runner(std::move(r), detector_head), {});
  if (!created.ok()) throw std::runtime_error("processor not created");
  return std::move(created.value());
}

// Feeds x in calls whose lengths come from next_len(); returns the concatenated output.
std::vector<float> feed(RealtimeProcessor& p, const std::vector<float>& x,
                        const std::function<std::size_t()>& next_len) {
  std::vector<float> y = x;
  std::size_t pos = 0;
  while (pos < y.size()) {
    // The last call is cut to what is left, so a processor with fixed blocks needs a length that
    // is a multiple of the block. A next_len result of 0 makes an empty call and no progress; a
    // function that returned only 0 would loop for ever.
    const std::size_t n = std::min(next_len(), y.size() - pos);
    const EngineStatus s = p.process(y.data() + pos, n);
    if (!s.ok()) throw std::runtime_error("process failed");
    pos += n;
  }
  return y;
}

std::vector<float> feed_fixed(RealtimeProcessor& p, const std::vector<float>& x, std::size_t b) {
  return feed(p, x, [b] { return b; });
}

// Padded so that a fixed block size divides it.
std::size_t length_for(std::size_t delay, std::size_t hop, std::size_t block) {
  // Room for the delay plus two hops and two blocks, rounded up to whole blocks: delay 928, hop
  // 480 and block 512 give n = 2912 and a length of 6 * 512 = 3072.
  const std::size_t n = delay + 2 * hop + 2 * block;
  return (n + block - 1) / block * block;
}

// ---- latency ------------------------------------------------------------------------------

struct DelayCase {
  std::size_t block;
  bool variable;
  std::size_t latency;
};

class AdapterDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(AdapterDelay, FollowsTheFormula) {
  const DelayCase& c = GetParam();
  struct Model {
    std::shared_ptr<const model::ModelStorage> storage;
    std::size_t lookahead;
  };
  testing::MetadataSpec two_ahead;
  two_ahead.lookahead = 2;
  for (const Model& m :
       {Model{testing::identity_model(), 0}, Model{testing::enhancement_identity_model(), 0},
        Model{testing::enhancement_identity_model(two_ahead), 2}}) {
    auto p = make(m.storage);
    // Base delay before initialise: N - H + K * H at the native rate.
    const std::size_t native_hop = m.storage->model().metadata().stft().hop_size;
    // K is the lookahead in frames; for the 16 kHz model with two of them this is 160 + 2 * 160 =
    // 480 samples.
    EXPECT_EQ(p->context()->audio_delay(), native_hop + m.lookahead * native_hop);
    ASSERT_TRUE(p->initialize(48000, c.block, c.variable).ok());
    EXPECT_EQ(p->hop_size(), 480u);
    EXPECT_EQ(p->adapter_latency(), c.latency);
    // Adapter latency, then frame minus hop, then lookahead: 448 + 480 + 0 = 928 for a fixed block
    // of 512, and 1888 with two frames of lookahead.
    EXPECT_EQ(p->total_delay(), c.latency + 960 - 480 + m.lookahead * 480);
    EXPECT_EQ(p->context()->audio_delay(), p->total_delay());
  }
}

// With a hop of 480 the fixed-block latencies equal hop - gcd(block, hop): 512 gives 480 - 32 =
// 448, 100 gives 480 - 20 = 460, and whole multiples of the hop give 0. Varying blocks can leave
// the buffer at any fill, so they need hop - 1 = 479 whatever the maximum block.
INSTANTIATE_TEST_SUITE_P(At48kHz, AdapterDelay,
                         ::testing::Values(DelayCase{512, false, 448}, DelayCase{240, false, 240},
                                           DelayCase{960, false, 0}, DelayCase{480, false, 0},
                                           DelayCase{1440, false, 0}, DelayCase{100, false, 460},
                                           DelayCase{512, true, 479}, DelayCase{480, true, 479},
                                           DelayCase{1, true, 479}));

// ---- bypass exactness ---------------------------------------------------------------------

enum class Silence { Bypass, LevelZero };

struct ExactCase {
  bool identity48;  // else the 16 kHz enhancement model
  std::uint32_t rate;
  Silence how;
};

class BypassExactness : public ::testing::TestWithParam<ExactCase> {
 protected:
  // The parameter is set once, before the first initialise, and has to survive the many initialise
  // calls of the tests.
  void SetUp() override {
    const ExactCase& c = GetParam();
    p_ = make(c.identity48 ? testing::identity_model() : testing::enhancement_identity_model());
    if (c.how == Silence::Bypass)
      ASSERT_TRUE(p_->context()->set_parameter(ProcessorParameter::Bypass, 1.0f).ok());
    else
      ASSERT_TRUE(p_->context()->set_parameter(ProcessorParameter::EnhancementLevel, 0.0f).ok());
  }

  // Output must be the input delayed by exactly the reported delay, bit for bit.
  void expect_exact(const std::vector<float>& x, const std::vector<float>& y,
                    const std::string& what) {
    // Read here because the delay changes with the block size. The length check makes sure that at
    // least one real input sample is compared and not just the leading zeros.
    const std::size_t d = p_->context()->audio_delay();
    ASSERT_GT(x.size(), d) << what;
    // One comparison per sample without a gtest assertion each: thousands of runs.
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float want = i < d ? 0.0f : x[i - d];
      if (y[i] != want) {
        // FAIL ends only this helper, so the calling loop carries on with the next block size; the
        // text in what names the run that broke.
        FAIL() << what << " sample " << i << " delay " << d << ": " << y[i] << " != " << want;
      }
    }
  }

  // A prefix of one long noise signal, so the runs do not each generate their own.
  std::vector<float> signal(std::size_t n) {
    if (noise_.size() < n) noise_ = testing::noise(2 * n, 0.9f, 17);
    return std::vector<float>(noise_.begin(), noise_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<float> noise_;

  std::unique_ptr<RealtimeProcessor> p_;
};

TEST_P(BypassExactness, FixedBlockSizes) {
  const std::uint32_t rate = GetParam().rate;
  // This first initialise only serves to learn the hop size at this rate, from which the block
  // sizes are chosen.
  ASSERT_TRUE(p_->initialize(rate, 1, false).ok());
  const std::size_t hop = p_->hop_size();
  // Every size for bypass; level 0 takes the same path, so a sample of sizes covers it.
  const std::size_t stride = GetParam().how == Silence::Bypass ? 1 : 7;
  std::vector<std::size_t> blocks;
  for (std::size_t b = 1; b <= 2 * hop; b += stride) blocks.push_back(b);
  for (std::size_t b :
       {3 * hop, 4 * hop, 2 * hop + 7, 3 * hop - 1, std::size_t{1000}, std::size_t{4096}})
    blocks.push_back(b);
  for (std::size_t b : blocks) {
    // The same processor is initialised again for each size, so audio left from the previous run
    // would show up in the leading samples, which must be 0.
    ASSERT_TRUE(p_->initialize(rate, b, false).ok());
    const std::size_t d = p_->context()->audio_delay();
    const auto x = signal(length_for(d, hop, b));
    expect_exact(x, feed_fixed(*p_, x, b), "block " + std::to_string(b));
  }
}

TEST_P(BypassExactness, VariableBlockSizes) {
  const std::uint32_t rate = GetParam().rate;
  std::mt19937 rng(rate);
  for (std::size_t b : {std::size_t{1}, std::size_t{64}, std::size_t{480}, std::size_t{1023}}) {
    ASSERT_TRUE(p_->initialize(rate, b, true).ok());
    // The range includes 0, so empty calls are mixed in; with a maximum of 1 about half the calls
    // are empty. The generator is seeded with the rate, which keeps the lengths repeatable.
    std::uniform_int_distribution<std::size_t> len(0, b);
    const std::size_t d = p_->context()->audio_delay();
    const auto x = signal(d + 6 * p_->hop_size() + 3 * b);
    expect_exact(x, feed(*p_, x, [&] { return len(rng); }), "variable " + std::to_string(b));
  }
}

// Two models, five rates and two ways to switch the network off make 20 cases.
std::vector<ExactCase> exact_cases() {
  std::vector<ExactCase> v;
  for (bool identity48 : {true, false})
    for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u, 96000u})
      for (Silence how : {Silence::Bypass, Silence::LevelZero})
        v.push_back({identity48, rate, how});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Rates, BypassExactness, ::testing::ValuesIn(exact_cases()),
                         [](const ::testing::TestParamInfo<ExactCase>& i) {
                           return std::string(i.param.identity48 ? "Identity48k_"
                                                                 : "Enhancement16k_") +
                                  std::to_string(i.param.rate) +
                                  (i.param.how == Silence::Bypass ? "_Bypass" : "_Level0");
                         });

// ---- the identity network at level 1 ------------------------------------------------------

struct PassCase {
  bool identity48;
  std::uint32_t rate;
  std::size_t block;  // 0: the optimal block
  bool variable;
};

class IdentityPassThrough : public ::testing::TestWithParam<PassCase> {};

// At host rates up to the model rate every host bin reaches the network: the output is the
// input delayed, up to rounding.
TEST_P(IdentityPassThrough, OutputIsTheDelayedInput) {
  const PassCase& c = GetParam();
  auto p = make(c.identity48 ? testing::identity_model() : testing::enhancement_identity_model());
  ASSERT_TRUE(p->initialize(c.rate, 1, false).ok());
  // The hop at this rate is known only after an initialise, so a block of 0 is resolved here and
  // the processor is initialised a second time with the real size.
  const std::size_t block = c.block == 0 ? p->hop_size() : c.block;
  ASSERT_TRUE(p->initialize(c.rate, block, c.variable).ok());
  const std::size_t d = p->context()->audio_delay();
  const auto x = testing::noise(length_for(d, p->hop_size(), block) + 4 * block, 0.5f, 3);
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> len(0, block);
  const auto y = c.variable ? feed(*p, x, [&] { return len(rng); }) : feed_fixed(*p, x, block);
  const auto expected = testing::delayed(x, d);
  // The audio now passes through the transform, so rounding rules out the exact comparison used in
  // the bypass tests.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], expected[i], 1e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(
    AtOrBelowModelRate, IdentityPassThrough,
    ::testing::Values(PassCase{true, 48000, 0, false}, PassCase{true, 48000, 512, false},
                      PassCase{true, 44100, 0, false}, PassCase{true, 44100, 256, true},
                      PassCase{true, 16000, 0, false}, PassCase{true, 8000, 100, false},
                      PassCase{false, 16000, 0, false}, PassCase{false, 16000, 100, false},
                      PassCase{false, 8000, 0, false}, PassCase{false, 8000, 64, true}));

// Above the model rate the band beyond the model's Nyquist frequency is silent.
TEST(IdentityAboveModelRate, LowTonePassesHighToneIsRemoved) {
  // The tones lie on either side of the model's Nyquist frequency: 8 kHz for the 16 kHz model, 24
  // kHz for the 48 kHz one. At a 96 kHz host, 5 kHz must pass and 30 kHz must vanish.
  struct Case {
    bool identity48;
    std::uint32_t rate;
    double low_hz, high_hz;
  };
  for (const Case& c : {Case{false, 48000, 1000.0, 12000.0}, Case{false, 44100, 2500.0, 9000.0},
                        Case{true, 96000, 5000.0, 30000.0}}) {
    auto p = make(c.identity48 ? testing::identity_model() : testing::enhancement_identity_model());
    ASSERT_TRUE(p->initialize(c.rate, 1, false).ok());
    const std::size_t hop = p->hop_size();
    ASSERT_TRUE(p->initialize(c.rate, hop, false).ok());
    const std::size_t d = p->total_delay();
    // Integer division cuts the length to whole hops, which feed_fixed needs for a fixed block.
    const std::size_t n = (d + 40 * hop) / hop * hop;
    const auto low = testing::tone(n, c.low_hz, c.rate);
    const auto high = testing::tone(n, c.high_hz, c.rate);
    std::vector<float> mixed(n);
    for (std::size_t i = 0; i < n; ++i) mixed[i] = low[i] + high[i];
    const auto y = feed_fixed(*p, mixed, hop);
    const auto expected = testing::delayed(low, d);
    // Past the start-up frames the output is the low tone alone.
    double err = 0, ref = 0;
    // Skips the delay and two frames, where the onset of the tones still spreads over the
    // spectrum. The largest error is then held to 0.2 % of the low tone's peak, so a high tone
    // that leaked through at even one percent would fail.
    for (std::size_t i = d + 2 * p->pipeline().fft_size(); i < n; ++i) {
      err = std::max(err, static_cast<double>(std::fabs(y[i] - expected[i])));
      ref = std::max(ref, static_cast<double>(std::fabs(expected[i])));
    }
    EXPECT_LT(err, 2e-3 * ref) << c.rate << " Hz host";
  }
}

// ---- resets and parameter switches --------------------------------------------------------

TEST(RealtimeProcessorReset, ResetRequestMatchesAFreshProcessor) {
  struct Case {
    std::size_t block;
    bool variable;
    bool bypass_before;
  };
  for (const Case& c : {Case{480, false, false}, Case{512, false, false}, Case{300, true, false},
                        Case{512, false, true}}) {
    auto used = make(testing::identity_model());
    auto fresh = make(testing::identity_model());
    ASSERT_TRUE(used->initialize(48000, c.block, c.variable).ok());
    ASSERT_TRUE(fresh->initialize(48000, c.block, c.variable).ok());
    if (c.bypass_before) {
      ASSERT_TRUE(used->context()->set_parameter(ProcessorParameter::Bypass, 1).ok());
    }
    // Leaves the used processor with history in its buffers. In the variable case the 13 extra
    // samples end with a short call, so the buffers stop at an uneven fill: 2113 samples are seven
    // calls of 300 and one of 13.
    feed_fixed(*used, testing::noise(c.block * 7 + (c.variable ? 13 : 0), 0.5f, 21), c.block);
    ASSERT_TRUE(used->context()->set_parameter(ProcessorParameter::Bypass, 0).ok());
    used->context()->request_reset();
    used->context()->request_reset();  // two requests, one reset
    const auto x = testing::noise(c.block * 20, 0.5f, 22);
    EXPECT_EQ(feed_fixed(*used, x, c.block), feed_fixed(*fresh, x, c.block)) << c.block;
    // A request stays pending until a process call picks it up, which the comparison run above has
    // done.
    EXPECT_FALSE(used->context()->reset_requested());
  }
}

TEST(RealtimeProcessorReset, SwitchingEnhancementOffAndOnKeepsTheDelay) {
  for (bool use_bypass : {true, false}) {
    auto p = make(testing::identity_model());
    const std::size_t block = 512;
    ASSERT_TRUE(p->initialize(48000, block, false).ok());
    const std::size_t d = p->total_delay();
    const std::size_t n_fft = p->pipeline().fft_size();
    const std::size_t calls = 120;
    const auto x = testing::noise(calls * block, 0.5f, 31);
    std::vector<float> y = x;
    // Alternate every 15 calls; remember where enhancement resumed.
    std::vector<std::size_t> resumed;
    for (std::size_t k = 0; k < calls; ++k) {
      // Calls 0 to 14 run with enhancement, 15 to 29 without, and so on, so it resumes at calls
      // 30, 60 and 90.
      const bool off = (k / 15) % 2 == 1;
      if (k % 15 == 0 && !off && k > 0) resumed.push_back(k * block);
      if (use_bypass)
        ASSERT_TRUE(
            p->context()->set_parameter(ProcessorParameter::Bypass, off ? 1.0f : 0.0f).ok());
      else
        ASSERT_TRUE(p->context()
                        ->set_parameter(ProcessorParameter::EnhancementLevel, off ? 0.0f : 1.0f)
                        .ok());
      ASSERT_TRUE(p->process(y.data() + k * block, block).ok());
    }
    const auto expected = testing::delayed(x, d);
    std::size_t checked = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      // Resuming starts the transform from a clean frame: the first output after it fades in
      // over one frame (the samples that left before the switch are not in the new frame).
      bool settling = false;
      // The window left out is d + n_fft + block = 928 + 960 + 512 = 2400 samples per resume.
      // Switching off gets no such allowance: the output there has to continue at the same delay.
      for (std::size_t r : resumed) settling |= i >= r && i < r + d + n_fft + block;
      if (settling) continue;
      ASSERT_NEAR(y[i], expected[i], 1e-5f)
          << "sample " << i << (use_bypass ? " bypass" : " level");
      ++checked;
    }
    // Three resumes leave out 7200 of 61440 samples, so about 88 % are compared; the check guards
    // against a window that swallows most of the test.
    EXPECT_GT(checked, y.size() * 3 / 4);
  }
}

TEST(RealtimeProcessorReset, RunnerAndPipelineResetOnceWhenTheNetworkStops) {
  auto runner = std::make_unique<testing::ScriptedRunner>(testing::enhancement_metadata(),
                                                          std::vector<float>{});
  testing::ScriptedRunner* r = runner.get();
  auto p = make(std::move(runner));
  ASSERT_TRUE(p->initialize(16000, 160, false).ok());
  // Initialise may reset the runner as well, so the count at this point is the baseline.
  const std::size_t after_init = r->resets();
  std::vector<float> block(160, 0.1f);
  ASSERT_TRUE(p->process(block.data(), block.size()).ok());
  EXPECT_EQ(r->frames(), 1u);
  ASSERT_TRUE(p->context()->set_parameter(ProcessorParameter::EnhancementLevel, 0.0f).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->process(block.data(), block.size()).ok());
  // One reset for three calls: the runner's state is dropped when the network stops, and the calls
  // after that do not repeat it.
  EXPECT_EQ(r->resets(), after_init + 1);
  EXPECT_EQ(r->frames(), 1u);  // the network is not evaluated
  // Samples are booked to one counter or the other: three calls of 160 as bypassed, the one before
  // them as processed.
  EXPECT_EQ(p->bypassed_samples(), 3 * 160u);
  EXPECT_EQ(p->processed_samples(), 160u);
}

// The runner's output is silent, so only the dry share is left: level 0.5 times scale 0.5 is a wet
// share of 0.25 and leaves 0.75 of the delayed input.
TEST(RealtimeProcessorMix, WetShareIsLevelTimesScale) {
  struct Case {
    float scale, level, dry_share;
  };
  for (const Case& c : {Case{0.5f, 1.0f, 0.5f}, Case{0.5f, 0.5f, 0.75f}, Case{1.0f, 1.0f, 0.0f}}) {
    const auto md = testing::enhancement_metadata(std::nullopt, 0, std::nullopt, c.scale);
    auto p = make(std::make_unique<testing::ScriptedRunner>(md, std::vector<float>{}, 0.0f));
    EXPECT_EQ(p->enhancement_level_scale(), c.scale);
    ASSERT_TRUE(p->context()->set_parameter(ProcessorParameter::EnhancementLevel, c.level).ok());
    ASSERT_TRUE(p->initialize(16000, 160, false).ok());
    const auto x = testing::noise(160 * 10, 0.5f, 41);
    const auto y = feed_fixed(*p, x, 160);
    const auto dry = testing::delayed(x, p->total_delay());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], (1.0f - c.level * c.scale) * dry[i]);
  }
}

// ---- creation -----------------------------------------------------------------------------

TEST(RealtimeProcessorCreate, InitialLevelAndScaleFromMetadata) {
  struct Case {
    std::optional<float> level, scale;
    float expected_level, expected_scale;
  };
  // Values absent from the metadata default to 1. Before initialise the processor already reports
  // the model's own sample rate.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 1.0f, 1.0f},
                        Case{0.7f, std::nullopt, 0.7f, 1.0f}, Case{0.3f, 0.8f, 0.3f, 0.8f}}) {
    testing::MetadataSpec m;
    m.default_level = c.level;
    m.level_scale = c.scale;
    auto p = make(testing::enhancement_identity_model(m));
    EXPECT_EQ(p->context()->enhancement_level(), c.expected_level);
    EXPECT_EQ(p->enhancement_level_scale(), c.expected_scale);
    EXPECT_FALSE(p->context()->bypass());
    EXPECT_FALSE(p->initialized());
    EXPECT_EQ(p->sample_rate(), 16000u);
  }
  auto identity = make(testing::identity_model());
  EXPECT_EQ(identity->context()->enhancement_level(), 1.0f);
  EXPECT_EQ(identity->sample_rate(), 48000u);
}

TEST(RealtimeProcessorCreate, Refusals) {
  struct Case {
    std::string what;
    std::function<EngineResult<std::unique_ptr<RealtimeProcessor>>()> create;
    FailureKind kind;
  };
  auto from_storage = [](ModelKind mk, NetworkKind nk, testing::MetadataSpec m = {}) {
    // Captures by value, because the function runs after this helper has returned and its
    // parameters are gone.
    return [=] { return RealtimeProcessor::create(testing::load(mk, nk, m), {}); };
  };
  testing::MetadataSpec mixer;
  mixer.mixer = testing::mixer_config();
  // Loading refuses such framings already; a runner built elsewhere can still carry one.
  auto framing = [](std::uint32_t rate, std::size_t fft, std::size_t hop) {
    return [=] {
      model::EnhancementMetadata m;
      // The window is as long as the frame, so rate, frame and hop are the only values a case
      // varies.
      m.stft = {rate, fft, fft, model::WindowType::Hann, model::WindowSymmetry::Periodic, hop};
      return RealtimeProcessor::create(runner::RuntimeModel::from_enhancement_runner(
                                           std::make_unique<testing::ScriptedRunner>(
                                               model::ModelMetadata(m), std::vector<float>{}),
                                           false),
                                       {});
    };
  };
  auto injected = [](model::ModelMetadata m) {
    return [=] {
      return RealtimeProcessor::create(
          runner::RuntimeModel::from_enhancement_runner(
              std::make_unique<testing::ScriptedRunner>(m, std::vector<float>{}), false),
          {});
    };
  };
  const std::vector<Case> cases = {
      {"vad model", from_storage(ModelKind::Vad, NetworkKind::Identity),
       FailureKind::ModelTypeUnsupported},
      {"analysis model", from_storage(ModelKind::Analysis, NetworkKind::ObservabilityUnet),
       FailureKind::ModelTypeUnsupported},
      // The writer's placeholder Dfn records do not fit their configuration.
      {"enhancement dfn with placeholder records",
       from_storage(ModelKind::Enhancement, NetworkKind::Dfn), FailureKind::ModelInvalid},
      {"mixer without detector head",
       from_storage(ModelKind::Enhancement, NetworkKind::Identity, mixer),
       FailureKind::ModelTypeUnsupported},
      {"injected runner, mixer without detector head",
       [] {
         // The metadata asks for the mixer, but false says that the runner has no detector head.
         return RealtimeProcessor::create(
             runner::RuntimeModel::from_enhancement_runner(
                 std::make_unique<testing::ScriptedRunner>(
                     testing::enhancement_metadata(testing::mixer_config()), std::vector<float>{}),
                 false),
             {});
       },
       FailureKind::ModelTypeUnsupported},
      {"injected vad runner",
       [] {
         // The metadata is that of an enhancement model here and in the next two cases, so the
         // kind of runner alone causes the refusal.
         return RealtimeProcessor::create(
             runner::RuntimeModel::from_vad_runner(
                 std::make_unique<testing::StubVad>(testing::enhancement_metadata())),
             {});
       },
       FailureKind::ModelTypeUnsupported},
      {"injected analysis runner",
       [] {
         return RealtimeProcessor::create(
             runner::RuntimeModel::from_analysis_runner(
                 std::make_unique<testing::StubAnalysis>(testing::enhancement_metadata())),
             {});
       },
       FailureKind::ModelTypeUnsupported},
      {"injected enrollment runner",
       [] {
         return RealtimeProcessor::create(
             runner::RuntimeModel::from_enrollment_runner(
                 std::make_unique<testing::StubEnrollment>(testing::enhancement_metadata())),
             {});
       },
       FailureKind::ModelTypeUnsupported},
      {"zero rate", framing(0, 320, 160), FailureKind::ModelInvalid},
      {"zero hop", framing(16000, 320, 0), FailureKind::ModelInvalid},
      {"hop beyond frame", framing(16000, 320, 321), FailureKind::ModelInvalid},
      {"zero frame", framing(16000, 0, 0), FailureKind::ModelInvalid},
      {"injected runner, lookahead above the load limit",
       injected(testing::enhancement_metadata(std::nullopt, 101)), FailureKind::ModelInvalid},
      {"injected runner, infinite level scale",
       injected(testing::enhancement_metadata(std::nullopt, 0, std::nullopt,
                                              std::numeric_limits<float>::infinity())),
       FailureKind::ModelInvalid},
  };
  for (const Case& c : cases) {
    auto created = c.create();
    ASSERT_FALSE(created.ok()) << c.what;
    EXPECT_EQ(created.error(), c.kind) << c.what;
  }
  // With a detector head the mixer model is accepted.
  auto with_head = RealtimeProcessor::create(
      runner::RuntimeModel::from_enhancement_runner(
          std::make_unique<testing::ScriptedRunner>(
              testing::enhancement_metadata(testing::mixer_config()), std::vector<float>{0.9f}),
          true),
      {});
  EXPECT_TRUE(with_head.ok());
}

// A target-speaker runner runs only once it has a voiceprint; until then each call fails
// without running the network.
TEST(RealtimeProcessorProcess, TargetSpeakerRunnerNeedsAVoiceprint) {
  auto tse = std::make_unique<testing::StubTse>(testing::enhancement_metadata());
  // Taken before the move; the stub lives on the heap, so the reference stays valid while the
  // processor owns it.
  testing::StubTse& runner = *tse;
  auto created = RealtimeProcessor::create(
      runner::RuntimeModel::from_tse_enhancement_runner(std::move(tse), false), {});
  ASSERT_TRUE(created.ok());
  RealtimeProcessor& p = *created.value();
  ASSERT_TRUE(p.initialize(16000, 160, false).ok());
  std::vector<float> x = testing::noise(160);
  const EngineStatus without = p.process(x.data(), x.size());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), FailureKind::Internal);
  EXPECT_EQ(runner.frames, 0u);

  const std::vector<float> values(4, 0.25f);
  const lattix::Tensor voiceprint =
      lattix::Tensor::borrowed(values.data(), values.size(), lattix::Shape::standard({1, 4}));
  // The tensor borrows the storage of values, so the vector has to stay alive while the tensor is
  // in use. After this call the same processor works without a new initialise.
  ASSERT_TRUE(runner.set_voiceprint(voiceprint).ok());
  EXPECT_TRUE(p.process(x.data(), x.size()).ok());
  EXPECT_EQ(runner.frames, 1u);
}

TEST(RealtimeProcessorCreate, ExportEnabledStartsASession) {
  testing::ScopedEnv env("QEL_SDK_OTEL_ENABLE", "1");
  // A closed loopback port: the final export fails at once.
  testing::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                              "http://127.0.0.1:9/v1/metrics");
  auto created = RealtimeProcessor::create(testing::identity_model(), {});
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created.value()->telemetry_enabled());
  // Settings passed in win over the environment: the variable still asks for export, yet enable =
  // false keeps the session off.
  telemetry::SessionSettings off;
  off.enable = false;
  auto disabled = RealtimeProcessor::create(testing::identity_model(), off);
  ASSERT_TRUE(disabled.ok());
  EXPECT_FALSE(disabled.value()->telemetry_enabled());
  auto& p = *created.value();
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  auto x = testing::noise(480 * 4);
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(p.process(x.data() + k * 480, 480).ok());
  // By the fourth call the 480 samples of start-up silence have left the output, so the last call
  // has energy to report.
  EXPECT_GT(p.last_call_report().call.speech_energy, 0.0);
}

// ---- initialise and block checks ----------------------------------------------------------

TEST(RealtimeProcessorInitialize, SampleRateBounds) {
  struct Case {
    std::uint32_t rate;
    std::size_t block;
    bool ok;
  };
  auto p = make(testing::identity_model());
  // 8000 and 192000 are the inclusive limits, and a block of 0 is refused. One processor runs
  // through the list, so 192001 after 192000 shows that a failed initialise also ends an earlier
  // valid one, and 44100 at the end shows that it can recover.
  for (const Case& c : {Case{7999, 480, false}, Case{8000, 80, true}, Case{192000, 1920, true},
                        Case{192001, 480, false}, Case{0, 480, false}, Case{48000, 0, false},
                        Case{44100, 441, true}}) {
    const EngineStatus s = p->initialize(c.rate, c.block, false);
    EXPECT_EQ(s.ok(), c.ok) << c.rate << " / " << c.block;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), FailureKind::AudioConfigUnsupported);
      EXPECT_FALSE(p->initialized());
      float x[4] = {1, 2, 3, 4};
      // The state is checked before the length: even an empty call is refused when there is no
      // valid initialise.
      const EngineStatus ps = p->process(x, 0);
      ASSERT_FALSE(ps.ok());
      EXPECT_EQ(ps.error(), FailureKind::NotInitialized);
    }
  }
}

TEST(RealtimeProcessorInitialize, HopThatRoundsToZeroIsUnsupported) {
  testing::MetadataSpec m;
  m.stft = testing::periodic_hann(192000, 4, 4, 1);  // hop 1 at 192 kHz: 0 samples at 8 kHz
  auto p = make(testing::enhancement_identity_model(m));
  // One sample at 192 kHz is 8000 / 192000 = 0.04 samples at 8 kHz, which rounds to a hop of 0 and
  // could never advance. The same processor still works at the native rate afterwards.
  const EngineStatus s = p->initialize(8000, 64, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), FailureKind::AudioConfigUnsupported);
  EXPECT_TRUE(p->initialize(192000, 64, false).ok());
}

TEST(RealtimeProcessorInitialize, CountersKeepTheirDuration) {
  auto p = make(testing::identity_model());
  ASSERT_TRUE(p->initialize(48000, 480, false).ok());
  auto x = testing::noise(48000);
  for (std::size_t k = 0; k < 100; ++k) ASSERT_TRUE(p->process(x.data() + k * 480, 480).ok());
  // 100 * 480 = 48000 samples are one second at 48 kHz. Initialise rescales the counters so that
  // they go on meaning one second: 16000 at 16 kHz, then 32000 at 32 kHz.
  EXPECT_EQ(p->processed_samples(), 48000u);
  EXPECT_EQ(p->last_call_report().processed_ms, 1000u);
  // A failed initialise in between does not change the rate the counters are kept at.
  EXPECT_FALSE(p->initialize(7999, 480, false).ok());
  // This call names a valid rate but a block of 0. If it replaced the kept rate, the next
  // initialise would see 16000 to 16000 and leave the count at 48000.
  EXPECT_FALSE(p->initialize(16000, 0, false).ok());
  ASSERT_TRUE(p->initialize(16000, 160, false).ok());
  EXPECT_EQ(p->processed_samples(), 16000u);
  ASSERT_TRUE(p->context()->set_parameter(ProcessorParameter::Bypass, 1).ok());
  for (std::size_t k = 0; k < 50; ++k) ASSERT_TRUE(p->process(x.data() + k * 160, 160).ok());
  // 50 * 160 = 8000 samples are half a second at 16 kHz and become 16000 at 32 kHz.
  EXPECT_EQ(p->bypassed_samples(), 8000u);
  ASSERT_TRUE(p->initialize(32000, 320, false).ok());
  EXPECT_EQ(p->processed_samples(), 32000u);
  EXPECT_EQ(p->bypassed_samples(), 16000u);
}

TEST(RealtimeProcessorProcess, BlockLengthChecks) {
  struct Case {
    bool variable;
    std::size_t n;
    bool ok;
  };
  for (const Case& c : {Case{true, 0, true}, Case{true, 1, true}, Case{true, 512, true},
                        Case{true, 513, false}, Case{false, 0, false}, Case{false, 511, false},
                        Case{false, 513, false}, Case{false, 512, true}}) {
    auto p = make(testing::identity_model());
    ASSERT_TRUE(p->initialize(48000, 512, c.variable).ok());
    // The extra sample is a guard behind the block and also gives process a real buffer when n is
    // 0.
    std::vector<float> x(c.n + 1, 0.25f);
    const EngineStatus s = p->process(x.data(), c.n);
    EXPECT_EQ(s.ok(), c.ok) << c.variable << " n=" << c.n;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), FailureKind::AudioConfigMismatch);
      // A block of the wrong length is muted rather than passed through, unlike a call before
      // initialise, which leaves the audio alone.
      for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(x[i], 0.0f);
      EXPECT_EQ(x[c.n], 0.25f);  // nothing beyond the n samples
      EXPECT_EQ(p->processed_samples(), 0u);
    }
  }
}

TEST(RealtimeProcessorProcess, ZeroLengthVariableCallChangesNothing) {
  auto a = make(testing::identity_model());
  auto b = make(testing::identity_model());
  ASSERT_TRUE(a->initialize(48000, 256, true).ok());
  ASSERT_TRUE(b->initialize(48000, 256, true).ok());
  const auto x = testing::noise(256 * 12, 0.5f, 51);
  std::vector<float> ya = x, yb = x;
  for (std::size_t k = 0; k < 12; ++k) {
    float dummy = 7.0f;
    // Only a gets empty calls; equal outputs at the end show that they do not disturb the buffered
    // audio.
    ASSERT_TRUE(a->process(&dummy, 0).ok());
    EXPECT_EQ(dummy, 7.0f);
    ASSERT_TRUE(a->process(ya.data() + k * 256, 256).ok());
    ASSERT_TRUE(b->process(yb.data() + k * 256, 256).ok());
  }
  EXPECT_EQ(ya, yb);
}

TEST(RealtimeProcessorProcess, BeforeInitialiseLeavesAudioUntouched) {
  auto p = make(testing::identity_model());
  std::vector<float> x = {0.5f, -0.5f, 2.0f};
  const EngineStatus s = p->process(x.data(), x.size());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), FailureKind::NotInitialized);
  EXPECT_EQ(x, (std::vector<float>{0.5f, -0.5f, 2.0f}));
}

}  // namespace
}  // namespace qel::engine
