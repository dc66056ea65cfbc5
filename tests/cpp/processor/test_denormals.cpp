// Each process call runs with flush-to-zero and denormals-are-zero and restores the caller's mode.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "common/denormals.h"
#include "processor/realtime_processor.h"
#include "processor/test_support.h"

namespace qel::engine {
namespace {

bool flushing_supported() {
  const ScopedDenormalsOff probe;
  return ScopedDenormalsOff::active();
}

// Records whether the flush modes were on while the network ran.
class ModeRecordingRunner final : public runner::EnhancementModelInterface {
 public:
  const std::string& id() const override { return id_; }
  const model::ModelMetadata& metadata() const override { return metadata_; }
  runner::EnhancementOutput process(std::span<runner::Complex>) override {
    seen.push_back(ScopedDenormalsOff::active());
    return std::optional<float>();
  }
  void reset() override {}
  std::vector<bool> seen;

 private:
  std::string id_ = "mode";
  model::ModelMetadata metadata_ = testing::enhancement_metadata();
};

TEST(Denormals, FlushedInsideProcessAndCallerModeRestored) {
  if (!flushing_supported()) GTEST_SKIP() << "no flush-to-zero control on this architecture";
  auto owned = std::make_unique<ModeRecordingRunner>();
  ModeRecordingRunner& runner = *owned;
  auto created = RealtimeProcessor::create(
      runner::RuntimeModel::from_enhancement_runner(std::move(owned), false), {});
  ASSERT_TRUE(created.ok());
  RealtimeProcessor& p = *created.value();
  ASSERT_TRUE(p.initialize(16000, 320, false).ok());
  std::vector<float> x = testing::noise(320);

  ASSERT_FALSE(ScopedDenormalsOff::active());
  ASSERT_TRUE(p.process(x.data(), x.size()).ok());
  EXPECT_FALSE(ScopedDenormalsOff::active()) << "caller's mode not restored";
  // A failing call (wrong block length) restores the mode too.
  EXPECT_FALSE(p.process(x.data(), 7).ok());
  EXPECT_FALSE(ScopedDenormalsOff::active());
  {
    // A caller that flushes already keeps flushing.
    const ScopedDenormalsOff caller;
    ASSERT_TRUE(p.process(x.data(), x.size()).ok());
    EXPECT_TRUE(ScopedDenormalsOff::active());
  }
  EXPECT_FALSE(ScopedDenormalsOff::active());
  EXPECT_EQ(runner.seen, std::vector<bool>(4, true));
}

// A closing smart-mixer gain decays geometrically; without flushing it would pass through (and
// stay at) subnormal values, and so would the output samples it scales.
TEST(Denormals, ClosingMixerGainNeverLeavesSubnormalSamples) {
  if (!flushing_supported()) GTEST_SKIP() << "no flush-to-zero control on this architecture";
  model::DynamicOaConfig mixer = testing::mixer_config();
  mixer.smoothing_time = testing::seconds(0.25);  // a long ramp: 4000 samples at 16 kHz
  // Speech long enough to latch routing and open the gain, then none for good.
  std::vector<float> probabilities(30, 0.9f);
  probabilities.push_back(0.0f);
  auto created =
      RealtimeProcessor::create(runner::RuntimeModel::from_enhancement_runner(
                                    std::make_unique<testing::ScriptedRunner>(
                                        testing::enhancement_metadata(mixer), probabilities),
                                    true),
                                {});
  ASSERT_TRUE(created.ok());
  RealtimeProcessor& p = *created.value();
  ASSERT_TRUE(p.initialize(16000, 160, false).ok());

  const std::vector<float> x = testing::noise(160 * 1000, 0.5f, 23);  // 10 s
  std::vector<float> y = x;
  bool opened = false;
  std::size_t subnormal = 0;
  for (std::size_t k = 0; k < 1000; ++k) {
    ASSERT_TRUE(p.process(y.data() + 160 * k, 160).ok());
    opened |= p.pipeline().smart_mixer()->gain() > 0.5f;
  }
  for (float v : y) subnormal += std::fpclassify(v) == FP_SUBNORMAL;
  ASSERT_TRUE(opened) << "the gain never opened; the decay was not exercised";
  EXPECT_EQ(subnormal, 0u);
  EXPECT_EQ(p.pipeline().smart_mixer()->gain(), 0.0f);
}

}  // namespace
}  // namespace qel::engine
