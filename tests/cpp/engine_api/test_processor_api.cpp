/*
 * Drives the processor part of the C interface with small models built in memory, and checks
 * return codes, output arguments and audio against exact expectations. A model handle comes from
 * container bytes, a processor from the model, and contexts from the processor; audio can be
 * processed only after a successful initialise. Contexts made from one processor share its
 * parameters and its published delay, which is why a second context, or one used on another
 * thread, reports the same state. Refusals are checked from both sides: the error code must be
 * right and the caller's variables must keep the values they had before the call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/model_writer.h"
#include "processor/test_support.h"
#include "qel/qel.h"

namespace {

using qel::model::ModelKind;
using qel::model::NetworkKind;
namespace t = qel::testing;

// Loads container bytes through the C interface (file path), the file removed again.
QelModelHandle load_model(const std::vector<std::uint8_t>& bytes) {
  // The model passes through a real file because the call takes a path. Unlinking straight after
  // the load means the handle must work without that path from then on.
  const std::string path = t::write_temp_file(bytes);
  QelModelHandle model = nullptr;
  const QelErrorCode rc = qel_model_create_from_file(&model, path.c_str());
  ::unlink(path.c_str());
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A failed load is
  // recorded but the test runs on, so callers that depend on the handle check it for null
  // themselves.
  EXPECT_EQ(rc, QEL_SUCCESS);
  return model;
}

// Network and metadata are chosen separately, so a test can pair kinds that do not belong
// together, such as Vad metadata on an Identity network.
QelModelHandle load_model(ModelKind m, NetworkKind n, const t::MetadataSpec& spec = {}) {
  return load_model(t::container(t::network_bytes(n), t::metadata_bytes(m, spec)));
}

// Made-up addresses that are compared but never dereferenced. Being neither null nor a real
// handle, they reveal a refused create call that writes anything to its output, even null.
const auto kProcessorSentinel = reinterpret_cast<QelProcessorHandle>(0x1234);
const auto kContextSentinel = reinterpret_cast<QelProcessorContextHandle>(0x5678);

// Gives each test a fresh identity model with a processor and one context. The processor is
// deliberately left uninitialised, so tests can check that state first and then choose their own
// rate and block size.
class ProcessorApi : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = load_model(ModelKind::Identity, NetworkKind::Identity);
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(qel_processor_create(&processor_, model_, nullptr), QEL_SUCCESS);
    ASSERT_EQ(qel_processor_context_create(&context_, processor_), QEL_SUCCESS);
  }
  // This also runs when an ASSERT in SetUp fails. Handles not yet created are then still null,
  // which the destroy calls accept.
  void TearDown() override {
    qel_processor_context_destroy(context_);
    qel_processor_destroy(processor_);
    qel_model_destroy(model_);
  }
  QelModelHandle model_ = nullptr;
  QelProcessorHandle processor_ = nullptr;
  QelProcessorContextHandle context_ = nullptr;
};

TEST_F(ProcessorApi, NullPointersAreRefusedWithoutEffect) {
  float audio[4] = {1, 2, 3, 4};
  float value = 9.0f;
  size_t delay = 77;
  QelProcessorHandle p = kProcessorSentinel;
  QelProcessorContextHandle c = kContextSentinel;
  struct Case {
    const char* what;
    std::function<QelErrorCode()> call;
  };
  // Each row nulls one required pointer and keeps the other arguments usable, so the code can only
  // come from that pointer. The "process audio" row runs on an uninitialised processor and still
  // expects QEL_NULL_POINTER, so the null check has to come before the initialisation check.
  const std::vector<Case> cases = {
      {"create out", [&] { return qel_processor_create(nullptr, model_, nullptr); }},
      {"create model", [&] { return qel_processor_create(&p, nullptr, nullptr); }},
      {"initialize", [&] { return qel_processor_initialize(nullptr, 48000, 480, false); }},
      {"process processor", [&] { return qel_processor_process(nullptr, audio, 4); }},
      {"process audio", [&] { return qel_processor_process(processor_, nullptr, 4); }},
      {"context create out", [&] { return qel_processor_context_create(nullptr, processor_); }},
      {"context create processor", [&] { return qel_processor_context_create(&c, nullptr); }},
      {"reset", [&] { return qel_processor_context_reset(nullptr); }},
      {"set",
       [&] {
         return qel_processor_context_set_parameter(nullptr, QEL_PROCESSOR_PARAMETER_BYPASS, 1);
       }},
      {"get context",
       [&] {
         return qel_processor_context_get_parameter(nullptr, QEL_PROCESSOR_PARAMETER_BYPASS,
                                                    &value);
       }},
      {"get out",
       [&] {
         return qel_processor_context_get_parameter(context_, QEL_PROCESSOR_PARAMETER_BYPASS,
                                                    nullptr);
       }},
      {"delay context", [&] { return qel_processor_context_get_audio_delay(nullptr, &delay); }},
      {"delay out", [&] { return qel_processor_context_get_audio_delay(context_, nullptr); }},
  };
  for (const Case& k : cases) EXPECT_EQ(k.call(), QEL_NULL_POINTER) << k.what;
  EXPECT_EQ(p, kProcessorSentinel);
  EXPECT_EQ(c, kContextSentinel);
  EXPECT_EQ(value, 9.0f);
  EXPECT_EQ(delay, 77u);
  EXPECT_EQ(audio[0], 1.0f);
  // These return nothing to compare; the test is that destroying null returns normally.
  qel_processor_destroy(nullptr);
  qel_processor_context_destroy(nullptr);
  // Nothing above touched the processor: still uninitialised, bypass still off.
  EXPECT_EQ(qel_processor_process(processor_, audio, 4), QEL_NOT_INITIALIZED);
  ASSERT_EQ(qel_processor_context_get_parameter(context_, QEL_PROCESSOR_PARAMETER_BYPASS, &value),
            QEL_SUCCESS);
  EXPECT_EQ(value, 0.0f);
}

TEST_F(ProcessorApi, ParameterRangesAndReadBack) {
  struct Case {
    ProcessorParameter parameter;
    float value;
    QelErrorCode code;
    float read_back;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto level = QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL;
  const auto bypass = QEL_PROCESSOR_PARAMETER_BYPASS;
  // Starts from a value that is neither 0 nor 1, so a refused set that clamped or reset the level
  // would show in the read-back.
  ASSERT_EQ(qel_processor_context_set_parameter(context_, level, 0.6f), QEL_SUCCESS);
  // The rows run in order on one context, and a refused row must read back what the last accepted
  // one left. Level 1.5 is refused and not clamped, so 0.6 stays; 1.0000001f is the next float
  // above 1 and is already too large. Bypass stores any accepted non-zero value as 1: 0.5 and 1e-6
  // both read back 1, and the refused 2.0 leaves that 1 in place.
  for (const Case& c :
       {Case{level, 1.5f, QEL_PARAMETER_OUT_OF_RANGE, 0.6f},
        Case{level, -0.1f, QEL_PARAMETER_OUT_OF_RANGE, 0.6f},
        Case{level, nan, QEL_PARAMETER_OUT_OF_RANGE, 0.6f},
        Case{level, 1.0000001f, QEL_PARAMETER_OUT_OF_RANGE, 0.6f},
        Case{level, 0.0f, QEL_SUCCESS, 0.0f}, Case{level, 1.0f, QEL_SUCCESS, 1.0f},
        Case{bypass, 0.5f, QEL_SUCCESS, 1.0f}, Case{bypass, 1e-6f, QEL_SUCCESS, 1.0f},
        Case{bypass, 2.0f, QEL_PARAMETER_OUT_OF_RANGE, 1.0f},
        Case{bypass, 0.0f, QEL_SUCCESS, 0.0f}}) {
    EXPECT_EQ(qel_processor_context_set_parameter(context_, c.parameter, c.value), c.code)
        << c.parameter << " " << c.value;
    float out = -1.0f;
    ASSERT_EQ(qel_processor_context_get_parameter(context_, c.parameter, &out), QEL_SUCCESS);
    EXPECT_EQ(out, c.read_back) << c.parameter << " " << c.value;
  }
  float out = -1.0f;
  // The value 0.5 is in range, so the refusal is due to the unknown parameter number 7. The
  // matching get must leave its output untouched.
  EXPECT_EQ(qel_processor_context_set_parameter(context_, 7, 0.5f), QEL_PARAMETER_OUT_OF_RANGE);
  EXPECT_EQ(qel_processor_context_get_parameter(context_, 7, &out), QEL_PARAMETER_OUT_OF_RANGE);
  EXPECT_EQ(out, -1.0f);
}

TEST_F(ProcessorApi, DelayBeforeAndAfterInitialise) {
  size_t delay = 0;
  ASSERT_EQ(qel_processor_context_get_audio_delay(context_, &delay), QEL_SUCCESS);
  EXPECT_EQ(delay, 480u);  // 960 - 480 at 48 kHz, optimal block
  // A block of 512 in place of 480 adds 448 samples to the delay, giving 928. The context existed
  // before this call, so it must pick up the new value without being made again.
  ASSERT_EQ(qel_processor_initialize(processor_, 48000, 512, false), QEL_SUCCESS);
  ASSERT_EQ(qel_processor_context_get_audio_delay(context_, &delay), QEL_SUCCESS);
  EXPECT_EQ(delay, 448u + 480u);
  // A context made afterwards sees the same state.
  QelProcessorContextHandle second = nullptr;
  ASSERT_EQ(qel_processor_context_create(&second, processor_), QEL_SUCCESS);
  size_t second_delay = 0;
  ASSERT_EQ(qel_processor_context_get_audio_delay(second, &second_delay), QEL_SUCCESS);
  EXPECT_EQ(second_delay, delay);
  qel_processor_context_destroy(second);
  // A failed initialise leaves the processor uninitialised and the last delay published.
  EXPECT_EQ(qel_processor_initialize(processor_, 7999, 512, false), QEL_AUDIO_CONFIG_UNSUPPORTED);
  EXPECT_EQ(qel_processor_initialize(processor_, 48000, 0, false), QEL_AUDIO_CONFIG_UNSUPPORTED);
  std::vector<float> audio(512, 0.5f);
  EXPECT_EQ(qel_processor_process(processor_, audio.data(), audio.size()), QEL_NOT_INITIALIZED);
  // An uninitialised processor leaves the buffer alone, unlike a wrong block length, which zeroes
  // it.
  EXPECT_EQ(audio[0], 0.5f);
  ASSERT_EQ(qel_processor_context_get_audio_delay(context_, &delay), QEL_SUCCESS);
  EXPECT_EQ(delay, 928u);
}

TEST_F(ProcessorApi, ProcessChecksBlockLength) {
  ASSERT_EQ(qel_processor_initialize(processor_, 48000, 480, false), QEL_SUCCESS);
  // One sample more than the configured 480. On a mismatch the whole buffer passed in is silenced,
  // including the sample beyond the configured length.
  std::vector<float> audio(481, 0.5f);
  EXPECT_EQ(qel_processor_process(processor_, audio.data(), 481), QEL_AUDIO_CONFIG_MISMATCH);
  for (float v : audio) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(qel_processor_process(processor_, audio.data(), 0), QEL_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(qel_processor_process(processor_, audio.data(), 480), QEL_SUCCESS);
  // With the last argument true, blocks shorter than the configured 480 are accepted, down to an
  // empty one; with false, the length had to be exactly 480.
  ASSERT_EQ(qel_processor_initialize(processor_, 48000, 480, true), QEL_SUCCESS);
  EXPECT_EQ(qel_processor_process(processor_, audio.data(), 0), QEL_SUCCESS);
  EXPECT_EQ(qel_processor_process(processor_, audio.data(), 17), QEL_SUCCESS);
}

TEST(ProcessorApiLifetime, ContextOutlivesProcessorAndProcessorOutlivesModel) {
  QelModelHandle model = load_model(ModelKind::Identity, NetworkKind::Identity);
  QelProcessorHandle processor = nullptr;
  ASSERT_EQ(qel_processor_create(&processor, model, nullptr), QEL_SUCCESS);
  qel_model_destroy(model);  // the processor keeps the storage
  QelProcessorContextHandle context = nullptr;
  // The context and the initialise both come after the model handle is gone, so the processor must
  // already hold what it needs from the model.
  ASSERT_EQ(qel_processor_context_create(&context, processor), QEL_SUCCESS);
  ASSERT_EQ(qel_processor_initialize(processor, 48000, 480, false), QEL_SUCCESS);
  ASSERT_EQ(qel_processor_context_set_parameter(context, QEL_PROCESSOR_PARAMETER_BYPASS, 1.0f),
            QEL_SUCCESS);
  std::vector<float> audio = t::noise(480 * 4);
  const std::vector<float> input = audio;
  for (int k = 0; k < 4; ++k)
    ASSERT_EQ(qel_processor_process(processor, audio.data() + 480 * k, 480), QEL_SUCCESS);
  // Bypass still applies the 480-sample delay but otherwise passes samples through unchanged,
  // hence the exact comparison. Sample 480 of the output equals sample 0 of the input; the first
  // 480 outputs have no input to compare with and are skipped.
  for (std::size_t i = 480; i < audio.size(); ++i) ASSERT_EQ(audio[i], input[i - 480]);

  // From here the context is the only handle left. Its delay and parameters must stay readable and
  // writable without the processor.
  qel_processor_destroy(processor);
  size_t delay = 0;
  EXPECT_EQ(qel_processor_context_get_audio_delay(context, &delay), QEL_SUCCESS);
  EXPECT_EQ(delay, 480u);
  EXPECT_EQ(
      qel_processor_context_set_parameter(context, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.5f),
      QEL_SUCCESS);
  EXPECT_EQ(qel_processor_context_reset(context), QEL_SUCCESS);
  float level = 0;
  EXPECT_EQ(qel_processor_context_get_parameter(context, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                &level),
            QEL_SUCCESS);
  // Reset keeps parameters: the 0.5 set just before it is still there.
  EXPECT_EQ(level, 0.5f);
  qel_processor_context_destroy(context);
}

// These models load without error and are refused only when a processor is created. The mixer row
// uses the same enhancement and identity pair that the telemetry test accepts, so the mixer
// settings alone cause its refusal.
TEST(ProcessorApiCreate, ModelKindsOutsideEnhancementAreRefused) {
  t::MetadataSpec mixer;
  mixer.mixer = t::mixer_config();
  struct Case {
    const char* what;
    ModelKind metadata;
    NetworkKind network;
    t::MetadataSpec spec;
  };
  for (const Case& c :
       {Case{"vad", ModelKind::Vad, NetworkKind::DfnVad, {}},
        Case{"vad on identity", ModelKind::Vad, NetworkKind::Identity, {}},
        Case{"analysis", ModelKind::Analysis, NetworkKind::ObservabilityUnet, {}},
        Case{"enrollment", ModelKind::Enrollment, NetworkKind::TitaNet, {}},
        Case{"enhancement on dfn vad", ModelKind::Enhancement, NetworkKind::DfnVad, {}},
        Case{"mixer without detector head", ModelKind::Enhancement, NetworkKind::Identity,
             mixer}}) {
    QelModelHandle model = load_model(c.metadata, c.network, c.spec);
    ASSERT_NE(model, nullptr) << c.what;
    QelProcessorHandle out = kProcessorSentinel;
    EXPECT_EQ(qel_processor_create(&out, model, nullptr), QEL_MODEL_TYPE_UNSUPPORTED) << c.what;
    EXPECT_EQ(out, kProcessorSentinel) << c.what;
    qel_model_destroy(model);
  }
}

TEST(ProcessorApiCreate, TelemetrySettingsAreAccepted) {
  QelModelHandle model = load_model(ModelKind::Enhancement, NetworkKind::Identity);
  // Covers a full configuration, a null string with a zero number, and a string that is not valid
  // UTF-8 with the flag off. None may stop creation or processing, and one model serves the three
  // processors in turn.
  for (const QelOtelConfig& cfg :
       {QelOtelConfig{true, "session-1", 5000}, QelOtelConfig{true, nullptr, 0},
        QelOtelConfig{false, "\xff\xfe", 0}}) {
    QelProcessorHandle p = nullptr;
    ASSERT_EQ(qel_processor_create(&p, model, &cfg), QEL_SUCCESS);
    ASSERT_EQ(qel_processor_initialize(p, 16000, 160, false), QEL_SUCCESS);
    std::vector<float> audio(160, 0.25f);
    EXPECT_EQ(qel_processor_process(p, audio.data(), audio.size()), QEL_SUCCESS);
    qel_processor_destroy(p);
  }
  qel_model_destroy(model);
}

}  // namespace

namespace {

// Control threads steer a processor while the audio thread runs it; under the thread sanitizer
// this shows the context is shared through atomics alone. Output stays finite and bounded by
// the input (the identity network with mixes in [0, 1] never amplifies).
TEST_F(ProcessorApi, ContextCallsFromOtherThreadsDuringProcessing) {
  ASSERT_EQ(qel_processor_initialize(processor_, 48000, 512, false), QEL_SUCCESS);
  std::atomic<bool> done{false};
  std::vector<std::thread> controls;
  // Each thread makes its own context on the shared processor, so both write the same parameters
  // while audio runs.
  for (int k = 0; k < 2; ++k) {
    controls.emplace_back([&, k] {
      QelProcessorContextHandle ctx = nullptr;
      ASSERT_EQ(qel_processor_context_create(&ctx, processor_), QEL_SUCCESS);
      // The iteration cap ends a control thread even if the audio loop is still busy.
      for (int i = 0; !done.load() && i < 200000; ++i) {
        // Steps through 0, 0.1 and so on up to 1.0, so a set is never refused for its range.
        const float level = static_cast<float>(i % 11) / 10.0f;
        EXPECT_EQ(qel_processor_context_set_parameter(ctx, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                      level),
                  QEL_SUCCESS);
        // Adding k makes the two threads write opposite bypass values at the same i.
        EXPECT_EQ(qel_processor_context_set_parameter(ctx, QEL_PROCESSOR_PARAMETER_BYPASS,
                                                      static_cast<float>((i + k) % 2)),
                  QEL_SUCCESS);
        float v = -1.0f;
        EXPECT_EQ(qel_processor_context_get_parameter(ctx, QEL_PROCESSOR_PARAMETER_BYPASS, &v),
                  QEL_SUCCESS);
        // The other thread may have written between the set and the get, so either value is
        // correct, but nothing in between.
        EXPECT_TRUE(v == 0.0f || v == 1.0f);
        std::size_t delay = 0;
        EXPECT_EQ(qel_processor_context_get_audio_delay(ctx, &delay), QEL_SUCCESS);
        // Nothing initialises the processor again during the run, so the delay must hold at 928
        // even across resets.
        EXPECT_EQ(delay, 448u + 480u);
        if (i % 97 == 0) {
          EXPECT_EQ(qel_processor_context_reset(ctx), QEL_SUCCESS);
        }
      }
      qel_processor_context_destroy(ctx);
    });
  }
  std::vector<float> block(512);
  for (int call = 0; call < 3000; ++call) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      // Processing overwrites the block, so it is refilled on each call. The running index keeps
      // the sine continuous across blocks, and its amplitude of 0.5 sets the output bound checked
      // below, with 1e-4 for rounding.
      block[i] = 0.5f * std::sin(0.01f * static_cast<float>(call * 512 + i));
    }
    ASSERT_EQ(qel_processor_process(processor_, block.data(), block.size()), QEL_SUCCESS);
    for (float x : block) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) <= 0.5f + 1e-4f);
  }
  // Must come before the joins, or they would wait for the control loops to reach their cap.
  done.store(true);
  for (auto& t : controls) t.join();
}

}  // namespace
