// The detector inside the real-time processor: audio passes unchanged, each hop's scripted
// probability becomes a published decision, and the reported delay, resets, re-initialisation
// and bad input behave as the decision record's readers expect.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "processor/realtime_processor.h"
#include "processor/test_support.h"

namespace qel::engine {
namespace {

using testing::seconds;

// Returns a scripted probability per frame (the last one repeats; a negative entry is a failed
// frame), or NaN for a spectrum that holds a non-finite value, as a network fed such a frame
// would.
class ScriptedDetector final : public runner::VadModelInterface {
 public:
  ScriptedDetector(model::ModelMetadata metadata, std::vector<float> probabilities)
      : metadata_(std::move(metadata)), probabilities_(std::move(probabilities)) {}

  const std::string& id() const override { return id_; }
  const model::ModelMetadata& metadata() const override { return metadata_; }

  runner::VadOutput process(std::span<const runner::Complex> spectrum) override {
    ++frames_;
    for (const auto& c : spectrum) {
      if (!std::isfinite(c.real()) || !std::isfinite(c.imag())) {
        ++poisoned_;
        return std::numeric_limits<float>::quiet_NaN();
      }
    }
    const float p = probabilities_[std::min(next_, probabilities_.size() - 1)];
    ++next_;
    if (p < 0.0f) return make_err(FailureKind::Internal);
    return p;
  }
  void reset() override { ++resets_; }

  std::size_t frames() const { return frames_; }
  std::size_t resets() const { return resets_; }
  std::size_t poisoned() const { return poisoned_; }

 private:
  std::string id_ = "scripted-vad";
  model::ModelMetadata metadata_;
  std::vector<float> probabilities_;
  std::size_t next_ = 0, frames_ = 0, resets_ = 0, poisoned_ = 0;
};

model::ModelMetadata vad_metadata(float hold, float minimum, float sensitivity,
                                  std::size_t lookahead = 0) {
  model::VadMetadata m;
  m.stft = testing::stft_16k();
  m.lookahead_frames = lookahead;
  m.vad.sensitivity = sensitivity;
  m.vad.speech_hold_duration = seconds(hold);
  m.vad.minimum_speech_duration = seconds(minimum);
  return model::ModelMetadata(m);
}

struct Detector {
  explicit Detector(model::ModelMetadata metadata, std::vector<float> script = {0.0f}) {
    auto runner = std::make_unique<ScriptedDetector>(std::move(metadata), std::move(script));
    scripted = runner.get();
    auto created =
        RealtimeProcessor::create(runner::RuntimeModel::from_vad_runner(std::move(runner)), {});
    EXPECT_TRUE(created.ok());
    processor = std::move(created.value());
    shared = processor->vad_shared();
  }

  // One block per hop; the decisions as a string of 0 and 1.
  std::string run(std::size_t hops, float value = 0.1f) {
    std::vector<float> block(processor->block_size(), value);
    std::string out;
    for (std::size_t i = 0; i < hops; ++i) {
      EXPECT_TRUE(processor->process(block).ok());
      out += shared->speech_detected() ? '1' : '0';
    }
    return out;
  }

  ScriptedDetector* scripted = nullptr;
  std::unique_ptr<RealtimeProcessor> processor;
  std::shared_ptr<dsp::VadShared> shared;
};

TEST(VadProcessor, RefusesADetectorRunnerWithoutDetectorMetadata) {
  auto created = RealtimeProcessor::create(
      runner::RuntimeModel::from_vad_runner(
          std::make_unique<ScriptedDetector>(testing::enhancement_metadata(), std::vector{0.0f})),
      {});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), FailureKind::ModelTypeUnsupported);
}

TEST(VadProcessor, DecisionsFollowTheProbabilitiesHopByHop) {
  // Minimum two hops, hold window 4 (threshold 2), sensitivity 0.5.
  Detector d(vad_metadata(0.02f, 0.02f, 0.5f), {0.9f, 0.9f, 0.9f, 0.2f, 0.2f, 0.2f, 0.6f, 0.2f});
  ASSERT_TRUE(d.processor->initialize(16000, 160, false).ok());
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  EXPECT_EQ(d.run(8), "01111000");
  EXPECT_EQ(d.shared->raw_probability(), 0.2f);
  // Four speech hops of 160 samples each were reported.
  EXPECT_EQ(d.processor->speech_samples(), 4u * 160u);
  EXPECT_EQ(d.processor->processed_samples(), 8u * 160u);
}

TEST(VadProcessor, AudioPassesUnchangedAndBypassDoesNotStopTheDetector) {
  Detector d(vad_metadata(0.0f, 0.0f, 0.5f), {0.9f});
  ASSERT_TRUE(d.processor->initialize(16000, 100, true).ok());
  ASSERT_TRUE(d.processor->context()->set_parameter(ProcessorParameter::Bypass, 1.0f).ok());
  const std::vector<float> in = testing::noise(3000);
  std::vector<float> out = in;
  for (std::size_t i = 0; i < out.size(); i += 100) {
    ASSERT_TRUE(d.processor->process(out.data() + i, 100).ok());
  }
  EXPECT_EQ(out, testing::delayed(in, d.processor->adapter_latency()));
  EXPECT_TRUE(d.shared->speech_detected());
  EXPECT_EQ(d.scripted->frames(), 3000u / 160u);
}

// The delay a reader must apply to line the decision up with its input: re-blocking latency
// plus the transform's and the look-ahead's share, at the configured rate.
struct DelayCase {
  std::uint32_t rate;
  std::size_t block;
  bool variable;
  std::size_t lookahead;
};

class VadProcessorDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(VadProcessorDelay, IsReblockingPlusAlgorithmicDelay) {
  const DelayCase& c = GetParam();
  Detector d(vad_metadata(0.0f, 0.0f, 0.5f, c.lookahead));
  ASSERT_TRUE(d.processor->initialize(c.rate, c.block, c.variable).ok());
  const std::size_t n = d.processor->pipeline().fft_size();
  const std::size_t h = d.processor->hop_size();
  EXPECT_EQ(d.processor->context()->audio_delay(),
            d.processor->adapter_latency() + n - h + c.lookahead * h);
}

INSTANTIATE_TEST_SUITE_P(
    Vad, VadProcessorDelay,
    ::testing::Values(DelayCase{16000, 160, false, 0}, DelayCase{16000, 160, false, 2},
                      DelayCase{48000, 480, false, 1}, DelayCase{48000, 256, false, 0},
                      DelayCase{44100, 441, true, 3}, DelayCase{8000, 37, true, 0}));

TEST(VadProcessor, ContextResetIsVisibleAtOnceAndClearsTheDetectorAtTheNextCall) {
  Detector d(vad_metadata(0.5f, 0.0f, 0.5f), {0.9f, 0.9f, 0.9f, 0.1f});
  ASSERT_TRUE(d.processor->initialize(16000, 160, false).ok());
  ASSERT_EQ(d.run(3), "111");
  d.shared->clear();
  d.processor->context()->request_reset();
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  const std::size_t resets = d.scripted->resets();
  // Without the reset the long hold would keep the decision up on the quiet hop.
  EXPECT_EQ(d.run(1), "0");
  EXPECT_EQ(d.scripted->resets(), resets + 1);
  EXPECT_EQ(d.shared->raw_probability(), 0.1f);
}

TEST(VadProcessor, EveryInitialiseClearsTheResultAndFollowsTheNewHopLength) {
  Detector d(vad_metadata(0.5f, 0.0f, 0.5f), {0.9f});
  // Before any initialise the bound is 300 hops at the model's own rate.
  EXPECT_EQ(d.shared->maximum_hold(), 3.0f);
  ASSERT_TRUE(d.processor->initialize(16000, 160, false).ok());
  ASSERT_EQ(d.run(2), "11");
  ASSERT_TRUE(d.processor->initialize(16000, 160, false).ok());
  EXPECT_FALSE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  ASSERT_TRUE(d.shared->set_parameter(dsp::VadParameter::SpeechHoldDuration, 3.0f).ok());
  // 22050 Hz makes 220-sample hops: the bound shrinks below 3 s, the stored hold stays.
  ASSERT_TRUE(d.processor->initialize(22050, 220, false).ok());
  EXPECT_EQ(d.shared->maximum_hold(), 300.0f * 220.0f / 22050.0f);
  EXPECT_EQ(*d.shared->get_parameter(dsp::VadParameter::SpeechHoldDuration), 3.0f);
  EXPECT_FALSE(d.shared->set_parameter(dsp::VadParameter::SpeechHoldDuration, 3.0f).ok());
  d.run(1);
  EXPECT_EQ(d.processor->pipeline().vad_decision()->window(), 600u);
}

TEST(VadProcessor, NonFiniteInputNeverLeavesTheDecisionStuck) {
  // Each scripted value is consumed by one finite frame; the poisoned frames take none.
  Detector d(vad_metadata(0.0f, 0.0f, 0.5f), {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f});
  ASSERT_TRUE(d.processor->initialize(16000, 160, false).ok());
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> block(160, bad);
    ASSERT_TRUE(d.processor->process(block).ok());
    EXPECT_FALSE(d.shared->speech_detected());
    EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  }
  EXPECT_EQ(d.scripted->poisoned(), 2u);
  // The transform forgot the bad samples: the next frames are finite and decide again.
  EXPECT_EQ(d.run(6), "111001");
  EXPECT_EQ(d.scripted->poisoned(), 2u);
}

TEST(VadProcessor, AFailedFrameCountsAsNoSpeechAndFailsOnlyItsCall) {
  Detector d(vad_metadata(0.02f, 0.0f, 0.5f), {0.9f, 0.9f, -1.0f, 0.9f});
  ASSERT_TRUE(d.processor->initialize(16000, 160, false).ok());
  std::vector<float> block(160, 0.1f);
  std::vector<float> copy = block;
  ASSERT_EQ(d.run(2), "11");
  const std::size_t resets = d.scripted->resets();
  const EngineStatus failed = d.processor->process(copy);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), FailureKind::Internal);
  EXPECT_EQ(d.scripted->resets(), resets + 1);
  // Counted as a quiet hop: the hold keeps the decision, the probability reads 0.
  EXPECT_TRUE(d.shared->speech_detected());
  EXPECT_EQ(d.shared->raw_probability(), 0.0f);
  EXPECT_EQ(d.run(1), "1");
  EXPECT_EQ(d.shared->raw_probability(), 0.9f);
}

TEST(VadProcessor, ContextCallsFromOtherThreadsDuringProcessing) {
  Detector d(vad_metadata(0.1f, 0.05f, 0.5f), {0.9f, 0.1f, 0.9f, 0.9f, 0.1f});
  ASSERT_TRUE(d.processor->initialize(48000, 480, false).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> controls;
  for (int t = 0; t < 3; ++t) {
    controls.emplace_back([&, t] {
      std::shared_ptr<dsp::VadShared> shared = d.shared;
      std::shared_ptr<ProcessorContext> context = d.processor->context();
      unsigned i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const float v = static_cast<float>(i++ % 100) / 100.0f;
        EXPECT_TRUE(shared->set_parameter(static_cast<dsp::VadParameter>(i % 3), v).ok());
        EXPECT_TRUE(shared->get_parameter(dsp::VadParameter::Sensitivity).ok());
        const float p = shared->raw_probability();
        EXPECT_TRUE(p == 0.0f || p == 0.9f || p == 0.1f) << p;
        (void)shared->speech_detected();
        (void)context->audio_delay();
        if (t == 0 && i % 64 == 0) {
          shared->clear();
          context->request_reset();
        }
      }
    });
  }
  std::vector<float> block(480, 0.25f);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(d.processor->process(block).ok());
  stop = true;
  for (auto& t : controls) t.join();
}

}  // namespace
}  // namespace qel::engine
