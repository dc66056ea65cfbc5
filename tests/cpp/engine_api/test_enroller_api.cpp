// The enroller handles: model kinds, argument checks and their codes, and how audio becomes
// frames (whole hops only, at most the model's enrollment frames), over the oracle speaker model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/model_writer.h"
#include "processor/test_support.h"
#include "qel/qel.h"

namespace {

using qel::model::ModelKind;
using qel::model::NetworkKind;
namespace t = qel::testing;

constexpr std::uint32_t kRate = 16000;  // the oracle model's rate; hop 160
constexpr std::size_t kHop = 160;
// 64 frames of 160 samples are 10240 samples, or 0.64 s at the model's rate.
constexpr std::size_t kMaxFrames = 64;
// Compared but never dereferenced; being non-null, it also exposes a refused call that sets the
// output to null.
const auto kSentinel = reinterpret_cast<QelEnrollerHandle>(0x1234);

// The file is unlinked right after the load, whose map keeps the contents reachable. A failed load
// is reported here and returns null for the caller to assert on.
QelModelHandle load_bytes(const std::vector<std::uint8_t>& bytes) {
  const std::string path = t::write_temp_file(bytes);
  QelModelHandle model = nullptr;
  EXPECT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  ::unlink(path.c_str());
  return model;
}

std::filesystem::path oracle_titanet() {
  const char* root = std::getenv("QEL_TEST_ORACLE");
  return root == nullptr ? std::filesystem::path() : std::filesystem::path(root) / "titanet";
}

// The same seed gives the same samples. The tone's envelope swings between 0 and 2, so the tone
// peaks near 0.6, and the noise adds values in [-0.5, 0.5). Different seeds start the generator at
// different states, while the tone stays the same.
std::vector<float> speech_like(std::size_t n, unsigned seed) {
  std::vector<float> a(n);
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float noise = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    a[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) * (1.0f + std::sin(1e-3f * i)) + noise;
  }
  return a;
}

// One model and one enroller serve every test of the suite, so the model is loaded once. This
// works because an enrollment must not depend on earlier ones, which a test below checks.
class EnrollerApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves both handles null; SetUp sees that and skips each test.
    if (std::getenv("QEL_TEST_ORACLE") == nullptr) return;
    const std::string path = (oracle_titanet() / "titanet.qelmodel").string();
    ASSERT_EQ(qel_model_create_from_file(&model_, path.c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_enroller_create(&enroller_, model_), QEL_SUCCESS);
  }
  static void TearDownTestSuite() {
    // When setup returned early both handles are null, which the destroy functions accept.
    qel_enroller_destroy(enroller_);
    qel_model_destroy(model_);
    enroller_ = nullptr;
    model_ = nullptr;
  }
  void SetUp() override {
    if (enroller_ == nullptr) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  }
  static std::vector<float> enroll(const std::vector<float>& audio, std::uint32_t rate = kRate) {
    // The buffer starts at 7 so that an element left unwritten is noticed: a single leftover 7
    // already makes the length of the vector at least 7, while the tests expect 1.
    std::vector<float> v(QEL_VOICEPRINT_LEN, 7.0f);
    EXPECT_EQ(qel_enroller_enroll(enroller_, audio.data(), audio.size(), rate, v.data(), v.size()),
              QEL_SUCCESS);
    return v;
  }
  static QelModelHandle model_;
  static QelEnrollerHandle enroller_;
};

QelModelHandle EnrollerApi::model_ = nullptr;
QelEnrollerHandle EnrollerApi::enroller_ = nullptr;

// Both the metadata kind and the network kind must fit. The "enrollment on identity" row has the
// right metadata on the wrong network and is still an unsupported type; when both fit but the
// weights are absent, the code changes to an invalid model.
TEST(EnrollerApiCreate, OnlyCompleteEnrollmentModelsAreAccepted) {
  struct Case {
    const char* what;
    ModelKind metadata;
    NetworkKind network;
    QelErrorCode code;
  };
  for (const Case& c :
       {Case{"identity", ModelKind::Identity, NetworkKind::Identity, QEL_MODEL_TYPE_UNSUPPORTED},
        Case{"enhancement", ModelKind::Enhancement, NetworkKind::Identity,
             QEL_MODEL_TYPE_UNSUPPORTED},
        Case{"vad", ModelKind::Vad, NetworkKind::DfnVad, QEL_MODEL_TYPE_UNSUPPORTED},
        Case{"analysis", ModelKind::Analysis, NetworkKind::ObservabilityUnet,
             QEL_MODEL_TYPE_UNSUPPORTED},
        Case{"enrollment on identity", ModelKind::Enrollment, NetworkKind::Identity,
             QEL_MODEL_TYPE_UNSUPPORTED},
        // The placeholder speaker network has none of the weights the table needs.
        Case{"placeholder speaker network", ModelKind::Enrollment, NetworkKind::TitaNet,
             QEL_MODEL_INVALID}}) {
    QelModelHandle model =
        load_bytes(t::container(t::network_bytes(c.network), t::metadata_bytes(c.metadata, {})));
    ASSERT_NE(model, nullptr) << c.what;
    QelEnrollerHandle out = kSentinel;
    EXPECT_EQ(qel_enroller_create(&out, model), c.code) << c.what;
    // Creation must write the output only on success.
    EXPECT_EQ(out, kSentinel) << c.what;
    qel_model_destroy(model);
  }
  QelEnrollerHandle out = kSentinel;
  EXPECT_EQ(qel_enroller_create(nullptr, nullptr), QEL_NULL_POINTER);
  EXPECT_EQ(qel_enroller_create(&out, nullptr), QEL_NULL_POINTER);
  EXPECT_EQ(out, kSentinel);
  qel_enroller_destroy(nullptr);
}

// These containers load successfully. The missing parts are noticed when the enroller is created,
// which must report them through its code instead of ending the process.
TEST(EnrollerApiCreate, IncompleteSpeakerNetworksAreInvalidNotFatal) {
  if (std::getenv("QEL_TEST_ORACLE") == nullptr) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  for (const char* name : {"missing_sub_block", "missing_residual", "missing_block"}) {
    const std::string path = (oracle_titanet() / "invalid" / (std::string(name) + ".qelmodel"));
    QelModelHandle model = nullptr;
    ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS) << name;
    QelEnrollerHandle out = kSentinel;
    EXPECT_EQ(qel_enroller_create(&out, model), QEL_MODEL_INVALID) << name;
    EXPECT_EQ(out, kSentinel) << name;
    qel_model_destroy(model);
  }
}

// Every refused call leaves the voiceprint buffer as it was.
TEST_F(EnrollerApi, RefusedCallsReturnTheirCodeAndWriteNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> good = speech_like(20 * kHop, 1);
  std::vector<float> with_nan = good;
  // Index 803, inside the sixth hop, so the bad value sits in the middle of audio that would be
  // framed.
  with_nan[5 * kHop + 3] = std::nanf("");
  std::vector<float> with_inf = good;
  with_inf.back() = -inf;
  struct Case {
    const char* what;
    QelEnrollerHandle enroller;
    const float* audio;
    std::size_t n;
    std::uint32_t rate;
    // A flag rather than a pointer, because the output buffer is created anew for each case inside
    // the loop.
    bool null_out;
    std::size_t out_len;
    QelErrorCode code;
  };
  // Each row departs from an acceptable call in one respect, so the returned code can be tied to
  // that one argument. The lengths 191 and 193 sit on either side of the required 192, and the
  // rates 7999 and 192001 are both refused.
  const Case cases[] = {
      {"null enroller", nullptr, good.data(), good.size(), kRate, false, 192, QEL_NULL_POINTER},
      {"null audio", enroller_, nullptr, good.size(), kRate, false, 192, QEL_NULL_POINTER},
      {"null voiceprint", enroller_, good.data(), good.size(), kRate, true, 192, QEL_NULL_POINTER},
      {"no samples", enroller_, good.data(), 0, kRate, false, 192, QEL_PARAMETER_OUT_OF_RANGE},
      {"one sample short of a hop", enroller_, good.data(), kHop - 1, kRate, false, 192,
       QEL_PARAMETER_OUT_OF_RANGE},
      {"voiceprint of 191", enroller_, good.data(), good.size(), kRate, false, 191,
       QEL_PARAMETER_OUT_OF_RANGE},
      {"voiceprint of 193", enroller_, good.data(), good.size(), kRate, false, 193,
       QEL_PARAMETER_OUT_OF_RANGE},
      {"NaN sample", enroller_, with_nan.data(), with_nan.size(), kRate, false, 192,
       QEL_PARAMETER_OUT_OF_RANGE},
      {"infinite sample in the trailing partial hop", enroller_, with_inf.data(), with_inf.size(),
       kRate, false, 192, QEL_PARAMETER_OUT_OF_RANGE},
      {"rate 7999", enroller_, good.data(), good.size(), 7999, false, 192,
       QEL_AUDIO_CONFIG_UNSUPPORTED},
      {"rate 192001", enroller_, good.data(), good.size(), 192001, false, 192,
       QEL_AUDIO_CONFIG_UNSUPPORTED},
      {"rate 0", enroller_, good.data(), good.size(), 0, false, 192, QEL_AUDIO_CONFIG_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    // 193 elements keep the longest stated length, 193, within the buffer even if the call were to
    // write it.
    std::vector<float> out(193, 7.0f);
    EXPECT_EQ(qel_enroller_enroll(c.enroller, c.audio, c.n, c.rate,
                                  c.null_out ? nullptr : out.data(), c.out_len),
              c.code)
        << c.what;
    EXPECT_EQ(out, std::vector<float>(193, 7.0f)) << c.what;
  }
}

// Whole hops only, from zero history, and never more than the model's enrollment frames; each
// call is independent of the ones before.
TEST_F(EnrollerApi, FramesAreTheWholeHopsUpToTheModelsLimit) {
  // 94 * 160 + 77 = 15117 samples: 94 whole hops, 30 more than the limit, and a partial hop of 77.
  const std::vector<float> audio = speech_like((kMaxFrames + 30) * kHop + 77, 2);
  const std::vector<float> v = enroll(std::vector<float>(audio.begin(), audio.begin() + 20 * kHop));
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  // The voiceprint is a unit vector. The squares are summed in double so that rounding in the sum
  // stays far below the tolerance.
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
  // A trailing partial hop does not count, whatever it holds.
  std::vector<float> partial(audio.begin(), audio.begin() + 20 * kHop + kHop - 1);
  // The copy holds 3359 samples, 20 hops plus 159. Filling those 159 with 1000 would visibly
  // change the result if they reached a frame, yet the voiceprint must be exactly equal.
  for (std::size_t i = 20 * kHop; i < partial.size(); ++i) partial[i] = 1e3f;
  EXPECT_EQ(enroll(partial), v);
  // Beyond the enrollment frames the audio is not used.
  const std::vector<float> limit =
      enroll(std::vector<float>(audio.begin(), audio.begin() + kMaxFrames * kHop));
  // Only the first 64 of the 94 hops count, so the full signal and its first 10240 samples must
  // agree exactly.
  EXPECT_EQ(enroll(audio), limit);
  // Guards the equalities around it: audio within the limit does change the voiceprint, so they do
  // not hold merely because the output is constant.
  EXPECT_NE(limit, v);
  // Repeats the first enrollment after longer ones have run on the same enroller; any state
  // carried over between calls would show as a difference.
  EXPECT_EQ(enroll(std::vector<float>(audio.begin(), audio.begin() + 20 * kHop)), v);
  // One hop is one frame: every single frame gives the same voiceprint.
  EXPECT_EQ(enroll(std::vector<float>(audio.begin(), audio.begin() + kHop)),
            enroll(std::vector<float>(kHop, 0.25f)));
}

// Every rate a processor accepts frames audio for the model, down to 8 kHz (where the model's
// upper bins are empty) and up to 96 kHz.
TEST_F(EnrollerApi, AnyProcessorRateIsAccepted) {
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    // 0.3 s at each rate: 2400 samples at 8000 and 28800 at 96000. That is 30 hops of 10 ms, under
    // the limit of 64 frames.
    const std::vector<float> audio = speech_like(rate * 3 / 10, 3);
    const std::vector<float> v = enroll(audio, rate);
    double norm = 0.0;
    for (float x : v) norm += static_cast<double>(x) * x;
    // Voiceprints of different rates are not compared with each other; each must only have unit
    // length.
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6) << rate;
  }
}

}  // namespace
