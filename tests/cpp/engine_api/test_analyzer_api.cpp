// The collector and analyzer functions: argument checks, refusals that leave outputs untouched,
// and one live pair over a random-weight analysis model of the oracle set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/model_writer.h"
#include "common/oracle_case.h"
#include "processor/test_support.h"
#include "qel/qel.h"

namespace {

using qel::model::ModelKind;
using qel::model::NetworkKind;
namespace t = qel::testing;

// The two sentinels are arbitrary non-null addresses that are only compared, never dereferenced. A
// refused call that cleared or set an output would no longer match them, which a null starting
// value could not show.
const auto kCollectorSentinel = reinterpret_cast<QelCollectorHandle>(0x1234);
const auto kAnalyzerSentinel = reinterpret_cast<QelAnalyzerHandle>(0x5678);

// The temporary file's name can go as soon as the load returns, since a mapped file's contents
// last until the map is released. EXPECT is used because ASSERT cannot return from a function with
// a value; a failed load hands back null, which the caller asserts on.
QelModelHandle load_bytes(const std::vector<std::uint8_t>& bytes) {
  const std::string path = t::write_temp_file(bytes);
  QelModelHandle model = nullptr;
  EXPECT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  ::unlink(path.c_str());
  return model;
}

TEST(AnalyzerApi, CreationRefusesOtherKindsAndNullsWithoutTouchingOutputs) {
  struct Case {
    const char* what;
    ModelKind m;
    NetworkKind n;
    QelErrorCode code;
  };
  for (const Case& c :
       {Case{"enhancement", ModelKind::Enhancement, NetworkKind::Identity,
             QEL_MODEL_TYPE_UNSUPPORTED},
        Case{"detector", ModelKind::Vad, NetworkKind::DfnVad, QEL_MODEL_TYPE_UNSUPPORTED},
        Case{"placeholder analysis records", ModelKind::Analysis, NetworkKind::ObservabilityUnet,
             QEL_MODEL_INVALID}}) {
    SCOPED_TRACE(c.what);
    QelModelHandle model = load_bytes(t::container(t::network_bytes(c.n), t::metadata_bytes(c.m)));
    ASSERT_NE(model, nullptr);
    QelCollectorHandle col = kCollectorSentinel;
    QelAnalyzerHandle an = kAnalyzerSentinel;
    EXPECT_EQ(qel_analyzer_pair_create(&col, &an, model), c.code);
    EXPECT_EQ(col, kCollectorSentinel);
    EXPECT_EQ(an, kAnalyzerSentinel);
    // The model here would be refused anyway, so getting the null pointer code shows that the
    // outputs are checked before the model's kind.
    EXPECT_EQ(qel_analyzer_pair_create(nullptr, &an, model), QEL_NULL_POINTER);
    EXPECT_EQ(qel_analyzer_pair_create(&col, nullptr, model), QEL_NULL_POINTER);
    qel_model_destroy(model);
  }
  QelCollectorHandle col = kCollectorSentinel;
  QelAnalyzerHandle an = kAnalyzerSentinel;
  EXPECT_EQ(qel_analyzer_pair_create(&col, &an, nullptr), QEL_NULL_POINTER);
  QelAnalysisResult r{};
  float audio[1] = {0};
  EXPECT_EQ(qel_collector_initialize(nullptr, 16000, 160, false), QEL_NULL_POINTER);
  EXPECT_EQ(qel_collector_buffer(nullptr, audio, 1), QEL_NULL_POINTER);
  EXPECT_EQ(qel_analyzer_analyze_buffered(nullptr, &r), QEL_NULL_POINTER);
  EXPECT_EQ(qel_analyzer_reset(nullptr), QEL_NULL_POINTER);
  // Destroying a null handle must simply return; a crash here would end the whole test program.
  qel_collector_destroy(nullptr);
  qel_analyzer_destroy(nullptr);
}

TEST(AnalyzerApi, LivePairOverARandomWeightModel) {
  if (!t::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = t::oracle_files("analysis", "crnn_gru1_segments.qelmodel");
  ASSERT_EQ(files.size(), 1u);
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, files[0].c_str()), QEL_SUCCESS);
  QelCollectorHandle col = nullptr;
  QelAnalyzerHandle an = nullptr;
  ASSERT_EQ(qel_analyzer_pair_create(&col, &an, model), QEL_SUCCESS);
  qel_model_destroy(model);  // the pair keeps the model alive

  float audio[480];
  // Each block fed below is this same array, so two runs of 40 blocks see identical input and can
  // be compared byte for byte.
  for (std::size_t i = 0; i < 480; ++i) audio[i] = 0.2f * std::sin(0.05f * i);
  // The value 9 marks fields that were never written. If analysis left its output alone, live and
  // silence would still be equal and the inequality check below would fail.
  const QelAnalysisResult sentinel{9, 9, 9, 9, 9, 9, 9};
  QelAnalysisResult silence = sentinel, live = sentinel;
  EXPECT_EQ(qel_collector_buffer(col, audio, 480), QEL_NOT_INITIALIZED);
  // The collector has no configuration yet, so this also shows that the null check comes before
  // the initialization check.
  EXPECT_EQ(qel_collector_buffer(col, nullptr, 480), QEL_NULL_POINTER);
  ASSERT_EQ(qel_analyzer_analyze_buffered(an, &silence), QEL_SUCCESS);  // right after creation
  EXPECT_EQ(qel_analyzer_analyze_buffered(an, nullptr), QEL_NULL_POINTER);

  EXPECT_EQ(qel_collector_initialize(col, 7999, 480, false), QEL_AUDIO_CONFIG_UNSUPPORTED);
  // A refused configuration must not count as an initialization: the collector still rejects
  // audio.
  EXPECT_EQ(qel_collector_buffer(col, audio, 480), QEL_NOT_INITIALIZED);
  ASSERT_EQ(qel_collector_initialize(col, 48000, 480, false), QEL_SUCCESS);
  // Blocks must have exactly the configured length; one sample less is refused, and the refused
  // block must not affect the later comparison.
  EXPECT_EQ(qel_collector_buffer(col, audio, 479), QEL_AUDIO_CONFIG_MISMATCH);
  // 40 blocks of 480 samples make 19200 samples, or 0.4 s at 48 kHz.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(qel_collector_buffer(col, audio, 480), QEL_SUCCESS);
  ASSERT_EQ(qel_analyzer_analyze_buffered(an, &live), QEL_SUCCESS);
  EXPECT_NE(std::memcmp(&live, &silence, sizeof live), 0);
  for (float v : {live.risk_score, live.speaker_reverb, live.speaker_loudness,
                  live.interfering_speech, live.media_speech, live.noise, live.packet_loss}) {
    // The weights are random, so no particular score can be expected; finite values are all that
    // is required.
    EXPECT_TRUE(std::isfinite(v));
  }
  // Reset: silence until the collector's next call, which clears its buffers.
  ASSERT_EQ(qel_analyzer_reset(an), QEL_SUCCESS);
  QelAnalysisResult after = sentinel;
  ASSERT_EQ(qel_analyzer_analyze_buffered(an, &after), QEL_SUCCESS);
  EXPECT_EQ(std::memcmp(&after, &silence, sizeof after), 0);

  // The collector may go first; the analyzer keeps the last snapshot.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(qel_collector_buffer(col, audio, 480), QEL_SUCCESS);
  QelAnalysisResult again = sentinel, kept = sentinel;
  ASSERT_EQ(qel_analyzer_analyze_buffered(an, &again), QEL_SUCCESS);
  // The same 40 blocks after a reset give the same bytes as the first run, so nothing from before
  // the reset leaks into the new result.
  EXPECT_EQ(std::memcmp(&again, &live, sizeof again), 0);
  qel_collector_destroy(col);
  ASSERT_EQ(qel_analyzer_analyze_buffered(an, &kept), QEL_SUCCESS);
  EXPECT_EQ(std::memcmp(&kept, &live, sizeof kept), 0);
  qel_analyzer_destroy(an);
}

}  // namespace
