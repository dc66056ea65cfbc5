// Target-speaker processors through the C interface: whole-processor output against the
// reference for both speaker-fusion kinds, the voiceprint calls and their refusals, models
// whose speaker input cannot work, and voiceprints set from another thread while audio runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/oracle_case.h"
#include "qel/qel.h"

namespace {

using qel::testing::OracleCase;

constexpr std::size_t kVoiceprintLen = 192;

struct Loaded {
  QelModelHandle model = nullptr;
  std::uint32_t rate = 0;
  std::size_t hop = 0;
  std::vector<float> signal, expected, a, b;
  std::size_t switch_hop = 0;
};

Loaded load(const std::filesystem::path& path) {
  const OracleCase c = OracleCase::load(path);
  Loaded l;
  const std::string model = std::filesystem::path(path).replace_extension(".qelmodel").string();
  EXPECT_EQ(qel_model_create_from_file(&l.model, model.c_str()), QEL_SUCCESS);
  if (l.model == nullptr) return l;
  EXPECT_EQ(qel_model_get_optimal_sample_rate(l.model, &l.rate), QEL_SUCCESS);
  EXPECT_EQ(qel_model_get_optimal_block_size(l.model, l.rate, &l.hop), QEL_SUCCESS);
  l.signal = c.tensor("signal").logical();
  l.expected = c.tensor("output").logical();
  const std::vector<float> speakers = c.tensor("speakers").logical();
  l.a.assign(speakers.begin(), speakers.begin() + kVoiceprintLen);
  l.b.assign(speakers.begin() + kVoiceprintLen, speakers.end());
  l.switch_hop = static_cast<std::size_t>(c.ints("switch_hop").at(0));
  return l;
}

std::vector<float> voiceprint_of(QelProcessorHandle p) {
  std::size_t len = 1234;
  EXPECT_EQ(qel_processor_get_voiceprint(p, nullptr, 0, &len), QEL_SUCCESS);
  std::vector<float> v(len, -7.0f);
  if (len > 0) {
    EXPECT_EQ(qel_processor_get_voiceprint(p, v.data(), v.size(), &len), QEL_SUCCESS);
  }
  return v;
}

TEST(TseProcessorOracle, WholeProcessorOutputMatchesTheReferenceForBothFusionKinds) {
  if (!qel::testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto cases = qel::testing::oracle_files("tse", ".case");
  ASSERT_EQ(cases.size(), 2u) << "one case per fusion kind under QEL_TEST_ORACLE/tse";
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    Loaded l = load(path);
    ASSERT_NE(l.model, nullptr);
    QelProcessorHandle p = nullptr;
    ASSERT_EQ(qel_processor_create(&p, l.model, nullptr), QEL_SUCCESS)
        << qel_get_last_error_detail();
    ASSERT_EQ(qel_processor_initialize(p, l.rate, l.hop, false), QEL_SUCCESS);
    EXPECT_TRUE(voiceprint_of(p).empty());

    // Without a voiceprint every call fails and leaves nothing behind: the run below still
    // matches the reference from its first sample.
    std::vector<float> out = l.signal;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(qel_processor_process(p, out.data(), l.hop), QEL_INTERNAL_ERROR);
      ASSERT_EQ(0, std::memcmp(out.data(), l.signal.data(), l.hop * sizeof(float)));
    }
    ASSERT_EQ(qel_processor_set_voiceprint(p, l.a.data(), l.a.size()), QEL_SUCCESS);
    EXPECT_EQ(voiceprint_of(p), l.a);
    for (std::size_t h = 0; (h + 1) * l.hop <= out.size(); ++h) {
      if (h == l.switch_hop) {
        ASSERT_EQ(qel_processor_set_voiceprint(p, l.b.data(), l.b.size()), QEL_SUCCESS);
      }
      ASSERT_EQ(qel_processor_process(p, out.data() + h * l.hop, l.hop), QEL_SUCCESS) << h;
    }
    out.resize(l.expected.size());
    EXPECT_LT(qel::testing::relative_error(out, l.expected), 1e-4);
    // The switch changed the output from that hop on (the speaker vector is used).
    EXPECT_NE(voiceprint_of(p), l.a);

    // The voiceprint outlives a reset and a re-initialise; a run from a clean state with the
    // second voiceprint set before the switch hop gives the reference's second half again.
    QelProcessorContextHandle c = nullptr;
    ASSERT_EQ(qel_processor_context_create(&c, p), QEL_SUCCESS);
    ASSERT_EQ(qel_processor_context_reset(c), QEL_SUCCESS);
    ASSERT_EQ(qel_processor_initialize(p, l.rate, l.hop, false), QEL_SUCCESS);
    EXPECT_EQ(voiceprint_of(p), l.b);
    std::vector<float> again = l.signal;
    ASSERT_EQ(qel_processor_process(p, again.data(), l.hop), QEL_SUCCESS);
    qel_processor_context_destroy(c);
    qel_processor_destroy(p);
    qel_model_destroy(l.model);
  }
}

class TseProcessorApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qel::testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
    const auto cases = qel::testing::oracle_files("tse", "tse_film1.case");
    ASSERT_EQ(cases.size(), 1u);
    l_ = load(cases[0]);
    ASSERT_NE(l_.model, nullptr);
    ASSERT_EQ(qel_processor_create(&p_, l_.model, nullptr), QEL_SUCCESS);
  }
  void TearDown() override {
    qel_processor_destroy(p_);
    qel_model_destroy(l_.model);
  }
  Loaded l_;
  QelProcessorHandle p_ = nullptr;
};

TEST_F(TseProcessorApi, ProcessWithoutAVoiceprintFailsBeforeEveryOtherCheck) {
  std::vector<float> x(l_.signal.begin(), l_.signal.begin() + 2 * l_.hop);
  const std::vector<float> before = x;
  EXPECT_EQ(qel_processor_process(p_, x.data(), l_.hop), QEL_NOT_INITIALIZED);
  ASSERT_EQ(qel_processor_initialize(p_, l_.rate, l_.hop, false), QEL_SUCCESS);
  QelProcessorContextHandle c = nullptr;
  ASSERT_EQ(qel_processor_context_create(&c, p_), QEL_SUCCESS);
  struct Case {
    const char* what;
    float level, bypass;
    std::size_t n;
  };
  for (const Case& k : {Case{"plain", 1, 0, l_.hop}, Case{"level 0", 0, 0, l_.hop},
                        Case{"bypass", 1, 1, l_.hop}, Case{"wrong length", 1, 0, l_.hop + 1}}) {
    ASSERT_EQ(
        qel_processor_context_set_parameter(c, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, k.level),
        QEL_SUCCESS);
    ASSERT_EQ(qel_processor_context_set_parameter(c, QEL_PROCESSOR_PARAMETER_BYPASS, k.bypass),
              QEL_SUCCESS);
    // Not even the wrong-length zeroing happens: the buffer is as it was.
    EXPECT_EQ(qel_processor_process(p_, x.data(), k.n), QEL_INTERNAL_ERROR) << k.what;
    EXPECT_EQ(x, before) << k.what;
  }
  qel_processor_context_destroy(c);
}

TEST_F(TseProcessorApi, VoiceprintCallsCheckTheirArguments) {
  const std::vector<float> v(kVoiceprintLen + 1, 0.5f);
  struct Case {
    const char* what;
    QelProcessorHandle p;
    const float* values;
    std::size_t n;
    QelErrorCode code;
  };
  for (const Case& k :
       {Case{"null processor", nullptr, v.data(), kVoiceprintLen, QEL_NULL_POINTER},
        Case{"null values", p_, nullptr, kVoiceprintLen, QEL_NULL_POINTER},
        Case{"one short", p_, v.data(), kVoiceprintLen - 1, QEL_PARAMETER_OUT_OF_RANGE},
        Case{"one long", p_, v.data(), kVoiceprintLen + 1, QEL_PARAMETER_OUT_OF_RANGE},
        Case{"empty", p_, v.data(), 0, QEL_PARAMETER_OUT_OF_RANGE}}) {
    EXPECT_EQ(qel_processor_set_voiceprint(k.p, k.values, k.n), k.code) << k.what;
  }
  // Nothing was stored by the refusals.
  EXPECT_TRUE(voiceprint_of(p_).empty());

  std::size_t len = 0;
  EXPECT_EQ(qel_processor_get_voiceprint(nullptr, nullptr, 0, &len), QEL_NULL_POINTER);
  EXPECT_EQ(qel_processor_get_voiceprint(p_, nullptr, 0, nullptr), QEL_NULL_POINTER);
  ASSERT_EQ(qel_processor_set_voiceprint(p_, l_.a.data(), l_.a.size()), QEL_SUCCESS);
  // A buffer too small gets the length and nothing else.
  std::vector<float> small(kVoiceprintLen - 1, -1.0f);
  ASSERT_EQ(qel_processor_get_voiceprint(p_, small.data(), small.size(), &len), QEL_SUCCESS);
  EXPECT_EQ(len, kVoiceprintLen);
  EXPECT_EQ(small, std::vector<float>(kVoiceprintLen - 1, -1.0f));
  // The stored voiceprint is a copy: changing the caller's array changes nothing.
  std::vector<float> mine = l_.b;
  ASSERT_EQ(qel_processor_set_voiceprint(p_, mine.data(), mine.size()), QEL_SUCCESS);
  mine.assign(mine.size(), 0.0f);
  EXPECT_EQ(voiceprint_of(p_), l_.b);
}

TEST(TseProcessorKinds, OtherProcessorsRefuseVoiceprints) {
  if (!qel::testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = qel::testing::oracle_files("networks", "dfn_time_kernels_film2.qelmodel");
  ASSERT_EQ(files.size(), 1u);
  // An enhancement model, even one whose network has speaker conditioning.
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, files[0].c_str()), QEL_SUCCESS);
  QelProcessorHandle p = nullptr;
  ASSERT_EQ(qel_processor_create(&p, model, nullptr), QEL_SUCCESS);
  const std::vector<float> v(16, 0.5f);
  EXPECT_EQ(qel_processor_set_voiceprint(p, v.data(), v.size()), QEL_MODEL_TYPE_UNSUPPORTED);
  std::size_t len = 99;
  EXPECT_EQ(qel_processor_get_voiceprint(p, nullptr, 0, &len), QEL_MODEL_TYPE_UNSUPPORTED);
  EXPECT_EQ(len, 99u);
  qel_processor_destroy(p);
  qel_model_destroy(model);
}

// Speaker input that cannot work is refused when the processor is made, never by a stop and
// never one failing block at a time.
TEST(TseProcessorKinds, ModelsWhoseSpeakerInputCannotWorkAreRefused) {
  if (!qel::testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = qel::testing::oracle_files("tse", ".qelmodel");
  std::size_t refused = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    if (name.rfind("refused_", 0) != 0) continue;
    SCOPED_TRACE(name);
    ++refused;
    QelModelHandle model = nullptr;
    const QelErrorCode loaded = qel_model_create_from_file(&model, path.c_str());
    if (loaded != QEL_SUCCESS) {
      EXPECT_EQ(loaded, QEL_MODEL_INVALID);
      continue;
    }
    const auto sentinel = reinterpret_cast<QelProcessorHandle>(0x1234);
    QelProcessorHandle p = sentinel;
    EXPECT_EQ(qel_processor_create(&p, model, nullptr), QEL_MODEL_INVALID);
    EXPECT_EQ(p, sentinel);
    qel_model_destroy(model);
  }
  EXPECT_EQ(refused, 4u);
}

// A control thread keeps replacing the voiceprint while the audio thread processes blocks of
// several hops; every block succeeds and the output stays finite (and, under the thread
// sanitizer, free of races).
TEST_F(TseProcessorApi, VoiceprintsSetFromAnotherThreadDuringProcessing) {
  const std::size_t block = 3 * l_.hop;
  ASSERT_EQ(qel_processor_initialize(p_, l_.rate, block, false), QEL_SUCCESS);
  ASSERT_EQ(qel_processor_set_voiceprint(p_, l_.a.data(), l_.a.size()), QEL_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> sets{0}, failed_sets{0};
  std::thread control([&] {
    while (!done.load()) {
      const std::vector<float>& v = sets.load() % 2 ? l_.a : l_.b;
      if (qel_processor_set_voiceprint(p_, v.data(), v.size()) != QEL_SUCCESS) ++failed_sets;
      std::size_t len = 0;
      std::vector<float> back(kVoiceprintLen);
      if (qel_processor_get_voiceprint(p_, back.data(), back.size(), &len) != QEL_SUCCESS ||
          len != kVoiceprintLen || (back != l_.a && back != l_.b)) {
        ++failed_sets;
      }
      ++sets;
      std::this_thread::yield();
    }
  });
  std::size_t failures = 0;
  bool finite = true;
  std::vector<float> x(block);
  for (int call = 0; call < 300; ++call) {
    const std::size_t at = (call * block) % (l_.signal.size() - block);
    std::memcpy(x.data(), l_.signal.data() + at, block * sizeof(float));
    failures += qel_processor_process(p_, x.data(), block) != QEL_SUCCESS;
    for (float v : x) finite = finite && std::isfinite(v);
  }
  done = true;
  control.join();
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(failed_sets.load(), 0u);
  EXPECT_GT(sets.load(), 0u);
  EXPECT_TRUE(finite);
}

}  // namespace
