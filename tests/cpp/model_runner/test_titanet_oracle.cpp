// The speaker network bound to the enrollment runner against the reference framework: one
// random-weight model of the real size, spectra of several lengths (one frame included), and
// models with missing or misshapen records that binding must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/failure_detail.h"
#include "common/oracle_case.h"
#include "model_runner/runtime_model.h"
#include "qelmodel/model_storage.h"

namespace qel {
namespace {

using runner::Complex;
using testing::OracleCase;
using testing::relative_error;

constexpr double kTolerance = 1e-4;

std::filesystem::path titanet_dir() {
  const char* root = std::getenv("QEL_TEST_ORACLE");
  return std::filesystem::path(root != nullptr ? root : "") / "titanet";
}

// The model is large: bound once for every test of this file.
runner::RuntimeModel& bound_model() {
  static runner::RuntimeModel* bound = [] {
    auto storage = testing::load_model_file(titanet_dir() / "titanet.qelmodel");
    auto r = runner::RuntimeModel::from_model(storage);
    if (!r.ok()) throw std::runtime_error("the oracle speaker model does not bind");
    return new runner::RuntimeModel(std::move(r.value()));
  }();
  return *bound;
}

// Case spectra [T, 2, F] as the runner takes them: F complex values per frame.
std::vector<Complex> frames_of(const OracleCase& c) {
  const auto& s = c.tensor("spectra");
  const std::size_t T = s.dims[0], F = s.dims[2];
  const std::vector<float> v = s.logical();
  std::vector<Complex> out(T * F);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t f = 0; f < F; ++f)
      out[t * F + f] = {v[(t * 2) * F + f], v[(t * 2 + 1) * F + f]};
  return out;
}

std::vector<float> enroll(const std::vector<Complex>& spectra) {
  lattix::Tensor v = bound_model().enrollment()->process(spectra);
  EXPECT_EQ(v.shape().ndim, 2u);
  EXPECT_EQ(v.shape().dim(0), 1u);
  EXPECT_EQ(v.shape().dim(1), 192u);
  return testing::logical_elements(v);
}

OracleCase load_case(const std::string& name) {
  return OracleCase::load(titanet_dir() / (name + ".case"));
}

#define REQUIRE_ORACLE() \
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set"

TEST(TitaNetOracle, VoiceprintsMatchTheReferenceAtEveryLength) {
  REQUIRE_ORACLE();
  ASSERT_EQ(bound_model().kind(), runner::RunnerKind::Enrollment);
  ASSERT_NE(bound_model().enrollment(), nullptr);
  EXPECT_FALSE(bound_model().has_detector_head());
  for (const char* name : {"one_frame", "two_frames", "frames_37", "frames_max"}) {
    SCOPED_TRACE(name);
    const OracleCase c = load_case(name);
    const std::vector<float> v = enroll(frames_of(c));
    const double err = relative_error(v, c.tensor("voiceprint").logical());
    EXPECT_LT(err, kTolerance);
    double norm = 0.0;
    for (float x : v) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", err);
    RecordProperty(name, text);
  }
}

// One frame normalises to all-zero features, so any single frame gives the same voiceprint; a
// trailing partial frame is ignored; the network keeps nothing between calls.
TEST(TitaNetOracle, OneFrameAndPartialFramesAndRepeatedCalls) {
  REQUIRE_ORACLE();
  const std::vector<float> a = enroll(frames_of(load_case("one_frame")));
  const std::vector<float> b = enroll(frames_of(load_case("one_frame_other")));
  EXPECT_EQ(a, b);

  std::vector<Complex> spectra = frames_of(load_case("frames_37"));
  const std::vector<float> whole = enroll(spectra);
  spectra.resize(spectra.size() + 200, Complex(1e3f, -1e3f));  // less than one frame of 257
  EXPECT_EQ(enroll(spectra), whole);
  bound_model().reset();
  spectra.resize(spectra.size() - 200);
  EXPECT_EQ(enroll(spectra), whole);
}

// Outside [1, enrollment_frames] frames the runner refuses before touching its buffer.
TEST(TitaNetOracle, CallsOutsideTheFrameBoundsAreRefused) {
  REQUIRE_ORACLE();
  runner::EnrollmentModelInterface& r = *bound_model().enrollment();
  const std::size_t F = 257;
  const auto* meta = r.metadata().get_if<model::EnrollmentMetadata>();
  ASSERT_NE(meta, nullptr);
  const std::vector<Complex> too_many((meta->enrollment_frames + 1) * F, Complex(1.0f, 0.0f));
  EXPECT_THROW(r.process(too_many), Fatal);
  EXPECT_THROW(r.process(std::vector<Complex>(F - 1)), Fatal);
  EXPECT_THROW(r.process({}), Fatal);
}

TEST(TitaNetOracle, IncompleteOrMisshapenNetworksAreRefusedAtBinding) {
  REQUIRE_ORACLE();
  struct Case {
    const char* name;
    const char* detail;  // expected text in the failure detail
  };
  for (const Case& c : {Case{"missing_sub_block", "Params should exist"},
                        Case{"missing_block", "Params should exist"},
                        Case{"missing_residual", "JasperBlock residual params should exist"},
                        Case{"projection_191", "Conv1d weight"}}) {
    SCOPED_TRACE(c.name);
    auto storage =
        testing::load_model_file(titanet_dir() / "invalid" / (std::string(c.name) + ".qelmodel"));
    clear_failure_detail();
    auto r = runner::RuntimeModel::from_model(storage);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FailureKind::ModelInvalid);
    EXPECT_NE(failure_detail().find(c.detail), std::string::npos) << failure_detail();
  }
}

}  // namespace
}  // namespace qel
