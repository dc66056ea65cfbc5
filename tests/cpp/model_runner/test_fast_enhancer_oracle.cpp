// The whole FastEnhancer streamed frame by frame against the reference framework's streaming
// form (random-weight containers written by the exporter, at least 200 frames each), through
// the network itself and through the bound enhancement runner; containers whose records,
// tensors or framing disagree are refused at binding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/oracle_case.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"
#include "model_runner/runtime_model.h"
#include "network_oracle.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace qel {
namespace {

using lattix::FastEnhancer;
using lattix::Shape;
using lattix::Tensor;
using testing::OracleCase;
using testing::relative_error;

constexpr double kTolerance = 1e-4;

using testing::load_model_file;

std::vector<std::filesystem::path> network_cases() {
  return testing::oracle_files("fast_enhancer/networks", ".case");
}

TEST(FastEnhancerOracle, StreamedFramesMatchTheReference) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto cases = network_cases();
  ASSERT_GE(cases.size(), 6u) << "too few FastEnhancer network cases under QEL_TEST_ORACLE";
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const OracleCase c = OracleCase::load(path);
    auto storage = load_model_file(std::filesystem::path(path).replace_extension(".qelmodel"));
    const auto* fe = storage->model().network().get_if<model::FastEnhancerNetwork>();
    ASSERT_NE(fe, nullptr);
    auto built = FastEnhancer::create(fe->config, fe->params);
    ASSERT_TRUE(built.ok()) << built.error().message;
    FastEnhancer net = std::move(built.value());
    auto arenas = std::move(lattix::ArenaSet::create(1 << 12, 8 << 20, 8 << 20).value());

    const auto& spectra = c.tensor("spectra");  // [T, 2, F]
    const std::size_t T = spectra.dims[0], F = spectra.dims[2], W = fe->config.filter_taps;
    ASSERT_GE(T, 200u);
    ASSERT_EQ(F, net.bins());
    const std::vector<float> in = spectra.logical();
    std::vector<float> window(2 * F * W, 0.0f), out(T * 2 * F);
    for (std::size_t t = 0; t < T; ++t) {
      testing::shift_frame_in(window, in, t, F, W);
      lattix::TensorMut y = net.forward(
          arenas, Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W})));
      std::memcpy(out.data() + t * 2 * F, y.data(), 2 * F * sizeof(float));
      // The highest bin is never filtered.
      EXPECT_EQ(y.data()[F - 1], 0.0f);
      EXPECT_EQ(y.data()[2 * F - 1], 0.0f);
      y = {};
      ASSERT_TRUE(arenas.all_released());
    }
    const double err = relative_error(out, c.tensor("output").logical());
    EXPECT_LT(err, kTolerance);
    std::printf("[ fast enhancer ] %-32s max relative error %.2e over %zu frames\n",
                path.stem().string().c_str(), err, T);
  }
}

// The runner bound by RuntimeModel::from_model keeps the window itself: spectra in, the
// reference's enhanced frames out, no probability; after reset the same frames come again.
TEST(FastEnhancerOracle, BoundRunnerMatchesTheReference) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto cases = network_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& path : cases) {
    const OracleCase c = OracleCase::load(path);
    SCOPED_TRACE(path.filename().string());
    auto bound = runner::RuntimeModel::from_model(
        load_model_file(std::filesystem::path(path).replace_extension(".qelmodel")));
    ASSERT_TRUE(bound.ok());
    EXPECT_FALSE(bound->has_detector_head());
    runner::EnhancementModelInterface& r = *bound->enhancement();
    const auto& spectra = c.tensor("spectra");
    const std::vector<float> in = spectra.logical();
    for (int round = 0; round < 2; ++round) {
      std::vector<float> vad;
      const std::vector<float> out = testing::stream_runner(r, in, spectra.dims[2], vad);
      EXPECT_TRUE(vad.empty());
      EXPECT_LT(relative_error(out, c.tensor("output").logical()), kTolerance) << round;
      r.reset();
    }
  }
}

TEST(FastEnhancerOracle, DisagreeingContainersAreRefusedAtBinding) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = testing::oracle_files("fast_enhancer/invalid", ".qelmodel");
  ASSERT_GE(files.size(), 10u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto m = model::ModelStorage::from_file(path.string());
    // An index outside the activation table never decodes; every other disagreement decodes and
    // must stop at binding.
    if (path.stem() == "activation_out_of_table") {
      EXPECT_FALSE(m.ok());
      continue;
    }
    ASSERT_TRUE(m.ok());
    auto bound = runner::RuntimeModel::from_model(m.value());
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), FailureKind::ModelInvalid);
  }
}

}  // namespace
}  // namespace qel
