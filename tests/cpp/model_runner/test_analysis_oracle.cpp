// Both analysis networks bound to the analyzer runner against the reference framework: random
// weights written by the exporter, one full analysis each, over configurations that switch
// every optional head layer, the pooling settings, the stage count and the GRU depth.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/oracle_case.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runtime_model.h"
#include "qelmodel/model_storage.h"

namespace qel {
namespace {

using testing::OracleCase;
using testing::relative_error;

constexpr double kTolerance = 1e-4;

std::shared_ptr<const model::ModelStorage> load(const std::filesystem::path& p) {
  auto m = model::ModelStorage::from_file(p.string());
  if (!m.ok()) throw std::runtime_error("cannot load " + p.string());
  return m.value();
}

std::vector<runner::Complex> complex_frames(const OracleCase& c) {
  const std::vector<float> in = c.tensor("spectra").logical();  // [T, F, 2]
  std::vector<runner::Complex> out(in.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {in[2 * i], in[2 * i + 1]};
  return out;
}

TEST(AnalysisOracle, BoundRunnerMatchesTheReference) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto cases = testing::oracle_files("analysis", ".case");
  ASSERT_GE(cases.size(), 6u) << "no analysis cases under QEL_TEST_ORACLE";
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const OracleCase c = OracleCase::load(path);
    auto bound = runner::RuntimeModel::from_model(
        load(std::filesystem::path(path).replace_extension(".qelmodel")));
    ASSERT_TRUE(bound.ok());
    ASSERT_EQ(bound->kind(), runner::RunnerKind::Analyzer);
    runner::AnalysisModelInterface& r = *bound->analysis();
    const std::vector<runner::Complex> frames = complex_frames(c);
    const std::vector<float> expected = c.tensor("output").logical();
    // Twice, with a reset between: nothing carries over from one analysis to the next.
    std::vector<float> first;
    for (int round = 0; round < 2; ++round) {
      const runner::AnalysisOutput out = r.process(frames);
      const std::vector<float> got(out.values.begin(), out.values.end());
      EXPECT_LT(relative_error(got, expected), kTolerance) << round;
      if (round == 0) first = got;
      EXPECT_EQ(got, first);
      if (round == 0) r.reset();
    }
  }
}

// Frames beyond the analysis span, or a trailing partial frame, follow the interface's rules.
TEST(AnalysisOracle, PartialFramesAreIgnoredAndLongInputIsAnInvariant) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto cases = testing::oracle_files("analysis", "crnn_gru1_segments.case");
  ASSERT_EQ(cases.size(), 1u);
  const OracleCase c = OracleCase::load(cases[0]);
  auto bound = runner::RuntimeModel::from_model(
      load(std::filesystem::path(cases[0]).replace_extension(".qelmodel")));
  ASSERT_TRUE(bound.ok());
  runner::AnalysisModelInterface& r = *bound->analysis();
  std::vector<runner::Complex> frames = complex_frames(c);
  const runner::AnalysisOutput whole = r.process(frames);
  frames.push_back({1.0f, 2.0f});  // a remainder shorter than one frame
  EXPECT_EQ(r.process(std::span<const runner::Complex>(frames.data(), frames.size())).values,
            whole.values);
  frames.resize(frames.size() - 1 + 33, {1.0f, 0.0f});  // one frame too many
  EXPECT_THROW(r.process(frames), Fatal);
  // Fewer frames than the span: the CRNN still gives its ten values.
  const auto fewer = r.process(std::span<const runner::Complex>(frames.data(), 33 * 3));
  for (float v : fewer.values) EXPECT_TRUE(std::isfinite(v));
}

TEST(AnalysisOracle, RecordsThatDisagreeWithTheirTensorsAreRefusedAsInvalid) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = testing::oracle_files("analysis", ".qelmodel");
  std::size_t refused = 0;
  for (const auto& path : files) {
    if (path.filename().string().rfind("refused_", 0) != 0) continue;
    SCOPED_TRACE(path.filename().string());
    auto bound = runner::RuntimeModel::from_model(load(path));
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), FailureKind::ModelInvalid);
    ++refused;
  }
  EXPECT_EQ(refused, 3u);
}

}  // namespace
}  // namespace qel
