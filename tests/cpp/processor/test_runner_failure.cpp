// A runner that fails on some frames: the failed hop comes out dry, the rings stay balanced, the
// reported delay stays exact, and only the call holding that hop reports the failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "processor/realtime_processor.h"
#include "processor/test_support.h"

namespace qel::engine {
namespace {

// Scales the spectrum by a fixed gain (0 gives an exactly silent wet signal, 1 the identity) and
// fails on the listed frames, counted over the runner's whole life.
class FailingRunner final : public runner::EnhancementModelInterface {
 public:
  FailingRunner(float gain, std::set<std::size_t> failing_frames, std::size_t* resets)
      : metadata_(testing::enhancement_metadata()),
        gain_(gain),
        failing_(std::move(failing_frames)),
        resets_(resets) {}

  const std::string& id() const override { return id_; }
  const model::ModelMetadata& metadata() const override { return metadata_; }

  runner::EnhancementOutput process(std::span<runner::Complex> spectrum) override {
    const std::size_t frame = frames_++;
    // Half-rewritten spectrum on failure: the caller must not use it.
    for (auto& c : spectrum) c *= failing_.count(frame) ? 1e6f : gain_;
    if (failing_.count(frame)) return make_err(FailureKind::Internal);
    return std::optional<float>();
  }
  void reset() override { ++*resets_; }

 private:
  std::string id_ = "failing";
  model::ModelMetadata metadata_;
  float gain_;
  std::set<std::size_t> failing_;
  std::size_t frames_ = 0;
  std::size_t* resets_;
};

struct FailureCase {
  std::string name;
  std::uint32_t rate;
  std::size_t block;
  bool variable;
  std::set<std::size_t> failing;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RunnerFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  struct Run {
    std::vector<float> in, out;
    std::vector<EngineStatus> statuses;
    std::vector<std::size_t> input_end;  // samples pushed once each call returned
    std::size_t delay_before = 0, delay_after = 0, latency = 0, hop = 0, resets = 0;
  };

  Run run(float gain) {
    const FailureCase& c = GetParam();
    Run r;
    auto created = RealtimeProcessor::create(
        runner::RuntimeModel::from_enhancement_runner(
            std::make_unique<FailingRunner>(gain, c.failing, &r.resets), false),
        {});
    EXPECT_TRUE(created.ok());
    RealtimeProcessor& p = *created.value();
    EXPECT_TRUE(p.initialize(c.rate, c.block, c.variable).ok());
    r.resets = 0;  // initialise resets once; count only what the failures cause
    r.hop = p.hop_size();
    r.latency = p.adapter_latency();
    r.delay_before = p.context()->audio_delay();
    r.in = testing::noise(r.delay_before + 120 * r.hop + 3 * c.block, 0.5f, 11);
    r.out = r.in;
    std::mt19937 rng(c.block);
    std::uniform_int_distribution<std::size_t> len(0, c.block);
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      const std::size_t n = std::min(c.variable ? len(rng) : c.block, r.out.size() - pos);
      if (!c.variable && n < c.block) break;
      r.statuses.push_back(p.process(r.out.data() + pos, n));
      pos += n;
      r.input_end.push_back(pos);
    }
    r.out.resize(pos);
    r.delay_after = p.context()->audio_delay();
    return r;
  }

  // Output positions of frame f's hop: the output ring starts with the adapter latency.
  static std::size_t hop_start(const Run& r, std::size_t f) { return r.latency + f * r.hop; }

  static bool in_failed_hop(const Run& r, std::size_t i) {
    for (std::size_t f : GetParam().failing)
      if (i >= hop_start(r, f) && i < hop_start(r, f + 1)) return true;
    return false;
  }

  // Exactly the calls that ran a failing frame report the failure; all others succeed.
  static void expect_statuses(const Run& r) {
    std::size_t begin = 0;
    for (std::size_t k = 0; k < r.statuses.size(); ++k) {
      bool runs_failing_frame = false;
      // Frame f runs in the call during which the input reaches (f + 1) hops.
      for (std::size_t f : GetParam().failing)
        runs_failing_frame |= begin < (f + 1) * r.hop && r.input_end[k] >= (f + 1) * r.hop;
      if (runs_failing_frame) {
        ASSERT_FALSE(r.statuses[k].ok()) << "call " << k;
        EXPECT_EQ(r.statuses[k].error(), FailureKind::Internal) << "call " << k;
      } else {
        ASSERT_TRUE(r.statuses[k].ok()) << "call " << k;
      }
      begin = r.input_end[k];
    }
  }
};

// With a silent wet signal every output sample is exactly 0, except the failed hops, which are
// exactly the input delayed by the reported delay.
TEST_P(RunnerFailure, FailedHopIsExactlyTheDryHop) {
  const Run r = run(0.0f);
  expect_statuses(r);
  EXPECT_EQ(r.delay_after, r.delay_before);
  EXPECT_EQ(r.resets, GetParam().failing.size());
  const std::size_t d = r.delay_before;
  ASSERT_GT(r.out.size(), hop_start(r, *GetParam().failing.rbegin() + 1) + r.hop);
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    const float want = in_failed_hop(r, i) ? r.in[i - d] : 0.0f;
    ASSERT_EQ(r.out[i], want) << "sample " << i << " delay " << d;
  }
}

// With the identity the output is the input delayed by the reported delay, before the failure
// and after the transform has refilled from its reset, and exactly so in the failed hop.
TEST_P(RunnerFailure, DelayStaysExactAroundTheFailure) {
  const Run r = run(1.0f);
  expect_statuses(r);
  EXPECT_EQ(r.delay_after, r.delay_before);
  const std::size_t d = r.delay_before;
  const std::size_t frame = d - r.latency;  // N_h - H_h: the transform's refill after a reset
  for (std::size_t i = d; i < r.out.size(); ++i) {
    bool refilling = false;
    for (std::size_t f : GetParam().failing)
      refilling |= i >= hop_start(r, f + 1) && i < hop_start(r, f + 1) + frame;
    if (in_failed_hop(r, i)) {
      ASSERT_EQ(r.out[i], r.in[i - d]) << "sample " << i;
    } else if (!refilling) {
      ASSERT_NEAR(r.out[i], r.in[i - d], 1e-5f) << "sample " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RunnerFailure,
    ::testing::Values(FailureCase{"Block512At16k", 16000, 512, false, {50}},
                      FailureCase{"Block100At16k", 16000, 100, false, {50}},
                      FailureCase{"OptimalBlockAt16k", 16000, 160, false, {50}},
                      FailureCase{"VariableUpTo512At16k", 16000, 512, true, {50}},
                      FailureCase{"VariableUpTo100At16k", 16000, 100, true, {50}},
                      FailureCase{"Block512At8k", 8000, 512, false, {50}},
                      FailureCase{"AdjacentAndLaterFailures", 16000, 512, false, {50, 51, 90}}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qel::engine
