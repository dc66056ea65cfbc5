#include "dsp/vad_decision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::dsp {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Detector {
  Detector(float hold, float minimum, float sensitivity, std::uint32_t rate = 16000,
           std::size_t hop = 160)
      : shared(std::make_shared<VadShared>(hold, minimum, sensitivity, rate, hop)),
        decision(shared, rate, hop) {}

  // Decisions of the scripted hops as a string of 0 and 1, one refresh per hop.
  std::string run(const std::vector<float>& probabilities) {
    std::string out;
    for (float p : probabilities) {
      decision.refresh();
      out += decision.decide(p) ? '1' : '0';
    }
    return out;
  }

  void set(VadParameter parameter, float value) {
    ASSERT_TRUE(shared->set_parameter(parameter, value).ok()) << value;
  }

  std::shared_ptr<VadShared> shared;
  VadDecision decision;
};

TEST(VadRoundToHops, NearestWithHalvesAwayFromZeroClampedToTheUnsignedRange) {
  struct Case {
    float x;
    std::size_t hops;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {-2.5f, 0},
      {-kInf, 0},
      {kNaN, 0},
      {0.49999997f, 0},
      {0.5f, 1},
      {1.5f, 2},
      {2.5f, 3},
      {2.4999998f, 2},
      {1e30f, std::numeric_limits<std::size_t>::max()},
      {kInf, std::numeric_limits<std::size_t>::max()},
      // The largest float below 2^64 still converts exactly.
      {std::nextafter(18446744073709551616.0f, 0.0f), 18446742974197923840u},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_hops(c.x), c.hops) << c.x;
}

// Scripted probabilities against the expected per-hop decisions, at 16 kHz with 10 ms hops.
struct ScriptCase {
  const char* name;
  float hold;
  float minimum;
  float sensitivity;
  std::vector<float> probabilities;
  const char* expected;
};

class VadDecisionScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(VadDecisionScript, DecisionsFollowTheScript) {
  const ScriptCase& c = GetParam();
  Detector d(c.hold, c.minimum, c.sensitivity);
  EXPECT_EQ(d.run(c.probabilities), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vad, VadDecisionScript,
    ::testing::Values(
        // Window 0: nothing holds the decision, it drops on the first hop at or below 0.5.
        ScriptCase{"HoldZero", 0.0f, 0.0f, 0.5f, {0.9f, 0.2f, 0.9f, 0.5f, 0.6f, 0.6f}, "101011"},
        // Equal to the sensitivity is no speech; the next float above is speech.
        ScriptCase{
            "EqualIsNoSpeech", 0.0f, 0.0f, 0.5f, {0.5f, std::nextafter(0.5f, 1.0f), 0.5f}, "010"},
        ScriptCase{"MinimumZeroOneHopSets", 0.0f, 0.0f, 0.3f, {0.1f, 0.31f, 0.1f}, "010"},
        // Three consecutive hops needed; a gap restarts the count.
        ScriptCase{"MinimumThreeHops",
                   0.0f,
                   0.03f,
                   0.5f,
                   {0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f},
                   "00110001"},
        // Window 4, threshold 2. The fifth hop overwrites the oldest speech entry before
        // counting, so only one speech hop is left and the decision falls.
        ScriptCase{"HoldWindowFour",
                   0.02f,
                   0.0f,
                   0.5f,
                   {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f},
                   "1111010"},
        // Window 2, threshold 1: one speech hop holds one further hop.
        ScriptCase{"HoldWindowTwo", 0.01f, 0.0f, 0.5f, {0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, "11011"},
        // Window 4, threshold 2, three hops minimum. The hold never reports speech that was
        // not reported before: two speech hops and a pause stay silent, and only the third
        // consecutive speech hop raises the decision.
        ScriptCase{"HoldDoesNotRaiseInSilence",
                   0.02f,
                   0.03f,
                   0.5f,
                   {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f},
                   "000001"},
        // Once reported, a short run inside the hold keeps the decision up while speech goes
        // on; it falls only when the window empties.
        ScriptCase{"ShortRunInsideHoldKeepsSpeech",
                   0.02f,
                   0.03f,
                   0.5f,
                   {0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
                   "001111000"},
        // A NaN probability is not above any sensitivity.
        ScriptCase{"NaNIsNoSpeech", 0.0f, 0.0f, 0.0f, {kNaN, 0.1f, kNaN}, "010"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule read without the previous decision: a falling edge only. With a minimum of at most
// one hop, every speech hop is reported at once and the two rules agree on every hop.
TEST(VadDecision, MinimumOfOneHopMatchesThePlainHoldRule) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (float minimum : {0.0f, 0.01f}) {
    for (float hold : {0.0f, 0.01f, 0.02f, 0.05f, 0.2f}) {
      Detector d(hold, minimum, 0.5f);
      const std::size_t window = d.decision.window();
      const std::size_t threshold = d.decision.hold_threshold();
      std::vector<bool> history(window, false);
      std::size_t index = 0;
      for (int hop = 0; hop < 2000; ++hop) {
        // Bursty speech: long and short runs of both kinds.
        const bool speech = (next() % 100) < ((hop / 50) % 2 ? 80u : 20u);
        bool plain = speech;
        if (window > 0) {
          index = (index + 1) % window;
          history[index] = speech;
          if (!speech) {
            std::size_t n = 0;
            for (bool b : history) n += b ? 1 : 0;
            plain = n >= threshold;
          }
        }
        ASSERT_EQ(d.decision.decide(speech ? 0.9f : 0.1f), plain)
            << "hold " << hold << " minimum " << minimum << " hop " << hop;
      }
    }
  }
}

TEST(VadDecision, PublishesEachHopsDecisionAndProbability) {
  Detector d(0.0f, 0.0f, 0.5f);
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  d.decision.decide(0.75f);
  EXPECT_TRUE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.75f);
  d.decision.decide(0.125f);
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.125f);
}

// Hop counts derived from the parameters at a rate and hop.
struct CountCase {
  std::uint32_t rate;
  std::size_t hop;
  float hold;
  float minimum;
  std::size_t window;
  std::size_t threshold;
  std::size_t min_hops;
};

class VadDecisionCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(VadDecisionCounts, FromParameters) {
  const CountCase& c = GetParam();
  Detector d(c.hold, c.minimum, 0.5f, c.rate, c.hop);
  EXPECT_EQ(d.decision.window(), c.window);
  EXPECT_EQ(d.decision.hold_threshold(), c.threshold);
  EXPECT_EQ(d.decision.min_speech_hops(), c.min_hops);
  // The same counts when the parameters arrive later through the shared record.
  Detector e(0.0f, 0.0f, 0.5f, c.rate, c.hop);
  e.set(VadParameter::SpeechHoldDuration, c.hold);
  e.set(VadParameter::MinimumSpeechDuration, c.minimum);
  e.decision.refresh();
  EXPECT_EQ(e.decision.window(), c.window);
  EXPECT_EQ(e.decision.hold_threshold(), c.threshold);
  EXPECT_EQ(e.decision.min_speech_hops(), c.min_hops);
}

INSTANTIATE_TEST_SUITE_P(Vad, VadDecisionCounts,
                         ::testing::Values(CountCase{16000, 160, 0.5f, 0.25f, 100, 50, 25},
                                           CountCase{48000, 480, 0.5f, 0.25f, 100, 50, 25},
                                           CountCase{8000, 80, 0.5f, 0.25f, 100, 50, 25},
                                           CountCase{16000, 160, 3.0f, 1.0f, 600, 300, 100},
                                           CountCase{16000, 160, 0.0f, 0.0f, 0, 1, 0},
                                           // Exact halves (2^-7 s at 16384 Hz, 256-sample
                                           // hops is half a hop) round away from zero.
                                           CountCase{16384, 256, 0.0078125f, 0.0234375f, 2, 1, 2},
                                           CountCase{16384, 256, 0.0078124995f, 0.0f, 0, 1, 0}));

TEST(VadDecision, MaximumHoldIsThreeHundredHops) {
  Detector d(0.5f, 0.25f, 0.5f);
  EXPECT_EQ(d.shared->maximum_hold(), 3.0f);
  EXPECT_FALSE(d.shared->set_parameter(VadParameter::SpeechHoldDuration, 3.001f).ok());
  EXPECT_FALSE(
      d.shared->set_parameter(VadParameter::SpeechHoldDuration, std::nextafter(3.0f, 4.0f)).ok());
  EXPECT_EQ(*d.shared->get_parameter(VadParameter::SpeechHoldDuration), 0.5f);
  d.set(VadParameter::SpeechHoldDuration, 3.0f);
  d.decision.refresh();
  EXPECT_EQ(d.decision.window(), 600u);
  EXPECT_EQ(d.decision.hold_threshold(), 300u);
  EXPECT_EQ(VadShared(0.0f, 0.0f, 0.5f, 48000, 256).maximum_hold(), 1.6f);
}

// Three speech hops, then the history must (or must not) still hold the decision through a
// no-speech hop after the parameter change.
struct ChangeCase {
  const char* name;
  VadParameter parameter;
  float value;
  bool clears;
};

class VadDecisionChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(VadDecisionChange, ClearsTheHistoryOnlyWhenTheDecisionBasisMoves) {
  const ChangeCase& c = GetParam();
  // Window 4, threshold 2; sensitivity 0.5 where float spacing below is 2^-25.
  Detector d(0.02f, 0.0f, 0.5f);
  ASSERT_EQ(d.run({0.9f, 0.9f, 0.9f}), "111");
  d.set(c.parameter, c.value);
  d.decision.refresh();
  EXPECT_EQ(d.decision.detected(), !c.clears);
  EXPECT_EQ(d.decision.speech_counter(), c.clears ? 0u : 3u);
  EXPECT_EQ(d.decision.decide(0.1f), !c.clears);
  EXPECT_EQ(d.decision.sensitivity(),
            c.clears && c.parameter == VadParameter::Sensitivity ? c.value : 0.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Vad, VadDecisionChange,
    ::testing::Values(
        ChangeCase{"SensitivityUnchanged", VadParameter::Sensitivity, 0.5f, false},
        // |0.5 - s| equal to 2^-18 * 0.5 is within the tolerance; one float further is not.
        ChangeCase{"SensitivityAtTolerance", VadParameter::Sensitivity, 0.5f - 0x1p-19f, false},
        ChangeCase{"SensitivityBeyondTolerance", VadParameter::Sensitivity,
                   0.5f - 0x1p-19f - 0x1p-25f, true},
        ChangeCase{"SensitivityUpWithinTolerance", VadParameter::Sensitivity, 0.5f + 0x1p-19f,
                   false},
        ChangeCase{"SensitivityUpBeyondTolerance", VadParameter::Sensitivity, 0.5f + 0x1p-17f,
                   true},
        ChangeCase{"SensitivityLarge", VadParameter::Sensitivity, 0.95f, true},
        // 0.0204 s is 2.04 hops: the window stays 4.
        ChangeCase{"HoldSameWindow", VadParameter::SpeechHoldDuration, 0.0204f, false},
        ChangeCase{"HoldNewWindow", VadParameter::SpeechHoldDuration, 0.03f, true},
        ChangeCase{"HoldToZero", VadParameter::SpeechHoldDuration, 0.0f, true},
        // A new minimum keeps the history and the running count.
        ChangeCase{"Minimum", VadParameter::MinimumSpeechDuration, 0.5f, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VadDecision, NewMinimumAppliesToTheRunningCount) {
  Detector d(0.0f, 0.0f, 0.5f);
  ASSERT_EQ(d.run({0.9f, 0.9f, 0.9f}), "111");
  // Four hops now needed; the three already counted still count.
  d.set(VadParameter::MinimumSpeechDuration, 0.04f);
  EXPECT_EQ(d.run({0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.9f}), "100001");
}

TEST(VadDecision, ResetIsVisibleAtOnceAndClearsTheHistory) {
  Detector d(0.05f, 0.0f, 0.5f);
  ASSERT_EQ(d.run({0.9f, 0.9f, 0.9f}), "111");
  ASSERT_TRUE(d.shared->speech_detected());
  ASSERT_EQ(d.shared->raw_probability(), 0.9f);
  // A context reset clears the shared result before the audio thread acts.
  d.shared->clear();
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  EXPECT_TRUE(d.decision.detected());
  d.decision.reset();
  EXPECT_FALSE(d.decision.detected());
  EXPECT_EQ(d.decision.speech_counter(), 0u);
  // Without the history a no-speech hop is no longer held.
  EXPECT_EQ(d.run({0.1f}), "0");
  ASSERT_EQ(d.run({0.9f}), "1");
  d.decision.reset();
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  // The parameters survive a reset.
  EXPECT_EQ(*d.shared->get_parameter(VadParameter::SpeechHoldDuration), 0.05f);
}

// Initialised at one rate and hop, then reconfigured at another.
struct RateCase {
  const char* name;
  std::uint32_t rate;
  std::size_t hop;
  float hold;
  float minimum;
  std::uint32_t new_rate;
  std::size_t new_hop;
  std::size_t window;
  std::size_t min_hops;
  float maximum_hold;
  // After the next refresh from the unchanged parameters.
  std::size_t refreshed_window;
  std::size_t refreshed_min_hops;
};

class VadDecisionRateChange : public ::testing::TestWithParam<RateCase> {};

TEST_P(VadDecisionRateChange, KeepsTheDurationsOfTheCountsInUse) {
  const RateCase& c = GetParam();
  Detector d(c.hold, c.minimum, 0.5f, c.rate, c.hop);
  d.run(std::vector<float>(30, 0.9f));
  ASSERT_TRUE(d.shared->speech_detected());
  d.decision.configure(c.new_rate, c.new_hop);
  EXPECT_EQ(d.decision.rate(), c.new_rate);
  EXPECT_EQ(d.decision.hop(), c.new_hop);
  EXPECT_EQ(d.decision.window(), c.window);
  EXPECT_EQ(d.decision.hold_threshold(), std::max<std::size_t>(c.window / 2, 1));
  EXPECT_EQ(d.decision.min_speech_hops(), c.min_hops);
  EXPECT_EQ(d.shared->maximum_hold(), c.maximum_hold);
  EXPECT_FALSE(d.decision.detected());
  EXPECT_EQ(d.decision.speech_counter(), 0u);
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  // The stored parameters are untouched, even one now beyond the maximum hold.
  EXPECT_EQ(*d.shared->get_parameter(VadParameter::SpeechHoldDuration), c.hold);
  EXPECT_EQ(*d.shared->get_parameter(VadParameter::MinimumSpeechDuration), c.minimum);
  d.decision.refresh();
  EXPECT_EQ(d.decision.window(), c.refreshed_window);
  EXPECT_EQ(d.decision.min_speech_hops(), c.refreshed_min_hops);
}

INSTANTIATE_TEST_SUITE_P(
    Vad, VadDecisionRateChange,
    ::testing::Values(
        RateCase{"To48k", 16000, 160, 0.5f, 0.25f, 48000, 480, 100, 25, 3.0f, 100, 25},
        RateCase{"To8k", 16000, 160, 0.5f, 0.25f, 8000, 80, 100, 25, 3.0f, 100, 25},
        // 20 ms hops: 12.5 minimum hops round up.
        RateCase{"To8kSameHop", 16000, 160, 0.5f, 0.25f, 8000, 160, 50, 13, 6.0f, 50, 13},
        // 1.5 s is the new maximum hold; the window stays capped at the history length.
        RateCase{"ShorterHopCapsWindow", 16000, 160, 3.0f, 0.0f, 16000, 80, 600, 0, 1.5f, 600, 0},
        // The conversion starts from the counts in use (window 0 here), not the parameters;
        // the refresh then derives 1.6 hops from 4 ms at 8 kHz with 2.5 ms hops.
        RateCase{"FromCountsNotParameters", 16000, 160, 0.004f, 0.0f, 8000, 20, 0, 0, 0.75f, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VadDecision, MaximumHoldFollowsTheRate) {
  Detector d(0.5f, 0.25f, 0.5f);
  d.decision.configure(16000, 80);
  EXPECT_FALSE(d.shared->set_parameter(VadParameter::SpeechHoldDuration, 1.501f).ok());
  d.set(VadParameter::SpeechHoldDuration, 1.5f);
  d.decision.configure(16000, 320);
  d.set(VadParameter::SpeechHoldDuration, 6.0f);
}

TEST(VadShared, RefusesOutOfRangeAndNaNLeavingTheValueUnchanged) {
  struct Case {
    VadParameter parameter;
    float value;
  };
  const Case refused[] = {
      {VadParameter::SpeechHoldDuration, -0.001f},
      {VadParameter::SpeechHoldDuration, 3.001f},
      {VadParameter::SpeechHoldDuration, kNaN},
      {VadParameter::SpeechHoldDuration, kInf},
      {VadParameter::Sensitivity, -1e-7f},
      {VadParameter::Sensitivity, 1.0000001f},
      {VadParameter::Sensitivity, kNaN},
      {VadParameter::Sensitivity, -kInf},
      {VadParameter::MinimumSpeechDuration, -1e-7f},
      {VadParameter::MinimumSpeechDuration, 1.0000001f},
      {VadParameter::MinimumSpeechDuration, kNaN},
      {VadParameter::MinimumSpeechDuration, kInf},
  };
  VadShared shared(0.25f, 0.125f, 0.625f, 16000, 160);
  for (const auto& c : refused) {
    const float before = *shared.get_parameter(c.parameter);
    const EngineStatus status = shared.set_parameter(c.parameter, c.value);
    ASSERT_FALSE(status.ok()) << c.value;
    EXPECT_EQ(status.error(), FailureKind::ParameterOutOfRange);
    EXPECT_EQ(*shared.get_parameter(c.parameter), before) << c.value;
  }
  EXPECT_EQ(shared.speech_hold_duration(), 0.25f);
  EXPECT_EQ(shared.minimum_speech_duration(), 0.125f);
  EXPECT_EQ(shared.sensitivity(), 0.625f);

  // Inclusive bounds, and values read back exactly as given.
  const Case accepted[] = {
      {VadParameter::SpeechHoldDuration, 0.0f},
      {VadParameter::SpeechHoldDuration, 3.0f},
      {VadParameter::SpeechHoldDuration, 0.123457f},
      {VadParameter::Sensitivity, 0.0f},
      {VadParameter::Sensitivity, 1.0f},
      {VadParameter::Sensitivity, 0.3333333f},
      {VadParameter::MinimumSpeechDuration, 0.0f},
      {VadParameter::MinimumSpeechDuration, 1.0f},
      {VadParameter::MinimumSpeechDuration, 0.0100001f},
  };
  for (const auto& c : accepted) {
    ASSERT_TRUE(shared.set_parameter(c.parameter, c.value).ok()) << c.value;
    EXPECT_EQ(*shared.get_parameter(c.parameter), c.value);
  }

  const auto unknown = static_cast<VadParameter>(3);
  EXPECT_FALSE(shared.set_parameter(unknown, 0.5f).ok());
  const EngineResult<float> got = shared.get_parameter(unknown);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), FailureKind::ParameterOutOfRange);
}

// A control thread tunes and reads while the audio thread decides; under the thread sanitizer
// this shows every shared field is touched only atomically.
TEST(VadDecision, ControlThreadTunesWhileAudioThreadDecides) {
  constexpr int kHops = 20000;
  Detector d(0.1f, 0.05f, 0.5f);
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; !done.load(std::memory_order_relaxed) && i < 1000000; ++i) {
      const float t = static_cast<float>(i % 100) / 100.0f;
      EXPECT_TRUE(d.shared->set_parameter(VadParameter::Sensitivity, 0.3f + 0.4f * t).ok());
      EXPECT_TRUE(d.shared->set_parameter(VadParameter::SpeechHoldDuration, 2.0f * t).ok());
      EXPECT_TRUE(d.shared->set_parameter(VadParameter::MinimumSpeechDuration, t).ok());
      (void)d.shared->speech_detected();
      const float p = d.shared->raw_probability();
      // Only whole published values: the two scripted ones or a cleared 0.
      EXPECT_TRUE(p == 0.0f || p == 0.9f || p == 0.1f) << p;
      if (i % 8 == 0) d.shared->clear();
    }
  });
  for (int hop = 0; hop < kHops; ++hop) {
    if (hop % 4 == 0) d.decision.refresh();
    d.decision.decide((hop / 37) % 2 == 0 ? 0.9f : 0.1f);
    EXPECT_LE(d.decision.window(), VadDecision::kHistoryLength);
  }
  done.store(true, std::memory_order_relaxed);
  control.join();
}

}  // namespace
}  // namespace qel::dsp
