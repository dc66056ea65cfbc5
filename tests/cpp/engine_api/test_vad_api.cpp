// The detector functions of the C interface on a real detector container: argument checks, the
// block rules, the caller's audio left alone, reset read-back, contexts outliving their
// detector, and context calls from other threads while the audio thread processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel.h"

namespace {

// Returns an empty string when the variable is unset or empty, which SetUp takes as the signal to
// skip; otherwise joins the directory, "/vad/" and the name into a model path.
std::string oracle_model(const char* name) {
  const char* oracle = std::getenv("QEL_TEST_ORACLE");
  // The null test comes first because the second test dereferences the pointer.
  if (oracle == nullptr || *oracle == '\0') return {};
  return std::string(oracle) + "/vad/" + name + ".qelmodel";
}

// Gives each test a fresh model, a detector made from it and one context on that detector. The
// detector is created but not initialised, so a test that processes audio has to call
// qel_vad_initialize first.
class VadApi : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = oracle_model("vad_small");
    // A skip leaves SetUp here with the three handles still null. googletest still calls TearDown
    // afterwards, so the destroy calls there must accept null.
    if (path.empty()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
    ASSERT_EQ(qel_model_create_from_file(&model_, path.c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_vad_create(&vad_, model_, nullptr), QEL_SUCCESS) << qel_get_last_error_detail();
    ASSERT_EQ(qel_vad_context_create(&context_, vad_), QEL_SUCCESS);
  }
  void TearDown() override {
    // Handles are released in reverse order of creation. A test that destroys one itself must set
    // the member to null, or it would be destroyed twice.
    qel_vad_context_destroy(context_);
    qel_vad_destroy(vad_);
    qel_model_destroy(model_);
  }

  // Makes a sine whose level changes every 1600 samples, starting quiet. Integer division picks
  // the level: i = 1700 gives 1 % 2 = 1 and a peak of 0.3, while i = 3200 gives 2 % 2 = 0 and a
  // peak of 0.03. A signal of 1600 samples or fewer therefore holds just the quiet part.
  std::vector<float> signal(std::size_t n) const {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) * (i / 1600 % 2 ? 1.0f : 0.1f);
    }
    return x;
  }

  QelModelHandle model_ = nullptr;
  QelVadHandle vad_ = nullptr;
  QelVadContextHandle context_ = nullptr;
};

TEST_F(VadApi, NullArgumentsAndKinds) {
  QelVadHandle out = nullptr;
  // Each call has one null argument and is otherwise well formed where it can be, so the code
  // returned points at that argument.
  EXPECT_EQ(qel_vad_create(nullptr, model_, nullptr), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_create(&out, nullptr, nullptr), QEL_NULL_POINTER);
  float x = 0.0f;
  bool b = false;
  std::size_t d = 0;
  EXPECT_EQ(qel_vad_initialize(nullptr, 16000, 160, false), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_process(nullptr, &x, 1), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_process(vad_, nullptr, 1), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_create(nullptr, vad_), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_is_speech_detected(context_, nullptr), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_is_speech_detected(nullptr, &b), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_get_raw_vad_probability(context_, nullptr), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_get_prediction_delay(nullptr, &d), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_set_parameter(nullptr, 0, 0.1f), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_get_parameter(context_, 0, nullptr), QEL_NULL_POINTER);
  EXPECT_EQ(qel_vad_context_reset(nullptr), QEL_NULL_POINTER);
  // Index 3 is the first one past the valid range 0 to 2, and both the getter and the setter must
  // refuse it.
  EXPECT_EQ(qel_vad_context_get_parameter(context_, 3, &x), QEL_PARAMETER_OUT_OF_RANGE);
  EXPECT_EQ(qel_vad_context_set_parameter(context_, 3, 0.1f), QEL_PARAMETER_OUT_OF_RANGE);
  // These return nothing to compare; the test passes by getting past them.
  qel_vad_destroy(nullptr);
  qel_vad_context_destroy(nullptr);

  // A detector is made from a detector model, and a processor is not.
  QelProcessorHandle p = nullptr;
  EXPECT_EQ(qel_processor_create(&p, model_, nullptr), QEL_MODEL_TYPE_UNSUPPORTED);
  // getenv cannot return null here, because SetUp skips the test when the variable is missing.
  // Building a std::string from null would be undefined.
  const std::string dfn =
      std::string(std::getenv("QEL_TEST_ORACLE")) + "/networks/dfn_full.qelmodel";
  QelModelHandle enhancement = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&enhancement, dfn.c_str()), QEL_SUCCESS);
  EXPECT_EQ(qel_vad_create(&out, enhancement, nullptr), QEL_MODEL_TYPE_UNSUPPORTED);
  // TearDown knows only the fixture's own model, so this second one is destroyed by the test.
  qel_model_destroy(enhancement);
}

TEST_F(VadApi, BlockRulesAndTheCallersAudio) {
  // One sample more than the 480 block, so the over-long call below still points at memory that
  // exists.
  std::vector<float> audio = signal(481);
  const std::vector<float> original = audio;
  EXPECT_EQ(qel_vad_process(vad_, audio.data(), 160), QEL_NOT_INITIALIZED);
  // With true as the last argument, 480 is an upper limit: 100 samples pass and 481 are refused.
  // With false, as in the second initialise, the block must be exactly 480, so 479 is refused as
  // well.
  ASSERT_EQ(qel_vad_initialize(vad_, 16000, 480, true), QEL_SUCCESS);
  EXPECT_EQ(qel_vad_process(vad_, audio.data(), 100), QEL_SUCCESS);
  EXPECT_EQ(qel_vad_process(vad_, audio.data(), 481), QEL_AUDIO_CONFIG_MISMATCH);
  ASSERT_EQ(qel_vad_initialize(vad_, 16000, 480, false), QEL_SUCCESS);
  EXPECT_EQ(qel_vad_process(vad_, audio.data(), 479), QEL_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(qel_vad_process(vad_, audio.data(), 480), QEL_SUCCESS);
  // A byte comparison over the whole buffer, made after both accepted and refused calls, shows
  // that none of them wrote to the input.
  EXPECT_EQ(0, std::memcmp(audio.data(), original.data(), audio.size() * sizeof(float)));
  // A refused configuration leaves the detector uninitialised.
  EXPECT_EQ(qel_vad_initialize(vad_, 7999, 480, false), QEL_AUDIO_CONFIG_UNSUPPORTED);
  EXPECT_EQ(qel_vad_process(vad_, audio.data(), 480), QEL_NOT_INITIALIZED);
}

TEST_F(VadApi, ResetAndInitialiseClearTheResultAtOnce) {
  ASSERT_EQ(qel_vad_initialize(vad_, 16000, 160, false), QEL_SUCCESS);
  // Both parameters are set before any audio is processed, since the detection asserted below has
  // to come from 1600 quiet samples.
  ASSERT_EQ(qel_vad_context_set_parameter(context_, QEL_VAD_PARAMETER_SENSITIVITY, 0.0f),
            QEL_SUCCESS);
  ASSERT_EQ(
      qel_vad_context_set_parameter(context_, QEL_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.0f),
      QEL_SUCCESS);
  const std::vector<float> audio = signal(1600);
  bool detected = false;
  float p = 0.0f;
  // Round 0 clears the result through the context's reset and round 1 through initialising the
  // detector again. The results are read back with no process call in between, so the clearing may
  // not wait for the next block.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < audio.size(); i += 160) {
      ASSERT_EQ(qel_vad_process(vad_, audio.data() + i, 160), QEL_SUCCESS);
    }
    ASSERT_EQ(qel_vad_context_is_speech_detected(context_, &detected), QEL_SUCCESS);
    ASSERT_EQ(qel_vad_context_get_raw_vad_probability(context_, &p), QEL_SUCCESS);
    // Without a detection and a probability above zero at this point, reading false and 0
    // afterwards would prove nothing.
    ASSERT_TRUE(detected);
    ASSERT_GT(p, 0.0f);
    if (round == 0) {
      ASSERT_EQ(qel_vad_context_reset(context_), QEL_SUCCESS);
    } else {
      ASSERT_EQ(qel_vad_initialize(vad_, 16000, 160, false), QEL_SUCCESS);
    }
    ASSERT_EQ(qel_vad_context_is_speech_detected(context_, &detected), QEL_SUCCESS);
    ASSERT_EQ(qel_vad_context_get_raw_vad_probability(context_, &p), QEL_SUCCESS);
    EXPECT_FALSE(detected);
    EXPECT_EQ(p, 0.0f);
  }
  float v = 0.0f;
  ASSERT_EQ(qel_vad_context_get_parameter(context_, QEL_VAD_PARAMETER_SENSITIVITY, &v),
            QEL_SUCCESS);
  EXPECT_EQ(v, 0.0f);  // parameters survive both
}

TEST_F(VadApi, ContextsOutliveTheDetector) {
  ASSERT_EQ(qel_vad_initialize(vad_, 16000, 160, false), QEL_SUCCESS);
  const std::vector<float> audio = signal(800);
  for (std::size_t i = 0; i < audio.size(); i += 160) {
    ASSERT_EQ(qel_vad_process(vad_, audio.data() + i, 160), QEL_SUCCESS);
  }
  float before = 0.0f, after = 0.0f;
  std::size_t delay = 0;
  // Five blocks have been processed by now (800 / 160). The value is kept for an exact comparison,
  // which holds because nothing is processed between the two reads.
  ASSERT_EQ(qel_vad_context_get_raw_vad_probability(context_, &before), QEL_SUCCESS);
  qel_vad_destroy(vad_);
  // Keeps TearDown from destroying the detector a second time.
  vad_ = nullptr;
  ASSERT_EQ(qel_vad_context_get_raw_vad_probability(context_, &after), QEL_SUCCESS);
  EXPECT_EQ(before, after);
  EXPECT_EQ(qel_vad_context_get_prediction_delay(context_, &delay), QEL_SUCCESS);
  // Writing and resetting must also work without the detector, not just reading stored values.
  EXPECT_EQ(qel_vad_context_set_parameter(context_, QEL_VAD_PARAMETER_SENSITIVITY, 0.7f),
            QEL_SUCCESS);
  EXPECT_EQ(qel_vad_context_reset(context_), QEL_SUCCESS);
}

// Under ThreadSanitizer this proves the context calls race-free against processing.
TEST_F(VadApi, ContextCallsFromManyThreadsWhileProcessing) {
  ASSERT_EQ(qel_vad_initialize(vad_, 48000, 480, false), QEL_SUCCESS);
  // Shared by the audio thread and four control threads, so both are atomic. The controls count
  // failures instead of using assertions, and the total is checked once after the join.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> controls;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The rest
    // is captured by reference and has to outlive the threads, which the join below ensures.
    controls.emplace_back([&, t] {
      QelVadContextHandle mine = nullptr;
      // Each thread makes its own context on the shared detector, possibly while the audio thread
      // is already processing.
      if (qel_vad_context_create(&mine, vad_) != QEL_SUCCESS) {
        ++failures;
        return;
      }
      unsigned i = 0;
      // Relaxed order is enough: the flag only ends the loop and no other data is read on the
      // strength of it.
      while (!stop.load(std::memory_order_relaxed)) {
        ++i;
        bool b = false;
        float v = 0.0f;
        std::size_t d = 0;
        // Cycles through parameters 0, 1 and 2 with values from 0 to 0.4495. For i = 1000 it sets
        // parameter 1 to 0.0005 * 100 = 0.05.
        const auto parameter = static_cast<VadParameter>(i % 3);
        failures += qel_vad_context_set_parameter(mine, parameter, 0.0005f * (i % 900)) != 0;
        failures += qel_vad_context_get_parameter(mine, parameter, &v) != 0;
        failures += qel_vad_context_is_speech_detected(mine, &b) != 0;
        failures += qel_vad_context_get_raw_vad_probability(mine, &v) != 0;
        // Written as a negated range test so that NaN, which fails both comparisons, also counts
        // as a failure.
        failures += !(v >= 0.0f && v <= 1.0f);
        failures += qel_vad_context_get_prediction_delay(mine, &d) != 0;
        // Only thread 0 resets, every hundredth pass, so the other three contexts run without
        // resets.
        if (t == 0 && i % 100 == 0) failures += qel_vad_context_reset(mine) != 0;
      }
      qel_vad_context_destroy(mine);
    });
  }
  const std::vector<float> audio = signal(48000);
  for (int round = 0; round < 3; ++round) {
    // 48000 samples make exactly 100 blocks, so three rounds give 300 process calls for the
    // control threads to overlap with.
    for (std::size_t i = 0; i + 480 <= audio.size(); i += 480) {
      ASSERT_EQ(qel_vad_process(vad_, audio.data() + i, 480), QEL_SUCCESS);
    }
  }
  stop = true;
  // Joining comes before the count is read, so no thread can still be adding to it.
  for (auto& t : controls) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
