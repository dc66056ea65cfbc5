// The whole DeepFilterNet streamed frame by frame against the reference framework's streaming
// form: random-weight containers written by the exporter, at least 200 frames each.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/oracle_case.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/dfn/deep_filter_net.h"
#include "model_runner/runtime_model.h"
#include "network_oracle.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace qel {
namespace {

using lattix::DeepFilterNet;
using lattix::Shape;
using lattix::Tensor;
using testing::OracleCase;
using testing::relative_error;

// Upper bound on the relative error against the reference. The replay after a reset in the first
// test does not use it, since there the network is compared with itself.
constexpr double kTolerance = 1e-4;

using testing::load_model_file;

// Drives the network directly, so the test does the work a runner would: it builds the network
// from the container's record, keeps the sliding window and supplies the arenas.
TEST(DfnOracle, StreamedFramesMatchTheReference) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto cases = testing::oracle_files("networks", ".case");
  ASSERT_FALSE(cases.empty()) << "no network cases under QEL_TEST_ORACLE";
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const OracleCase c = OracleCase::load(path);
    auto storage = load_model_file(std::filesystem::path(path).replace_extension(".qelmodel"));
    const auto* dfn = storage->model().network().get_if<model::DfnNetwork>();
    ASSERT_NE(dfn, nullptr);
    auto built = DeepFilterNet::create(dfn->config, dfn->params);
    ASSERT_TRUE(built.ok()) << built.error().message;
    DeepFilterNet net = std::move(built.value());
    auto arenas = std::move(lattix::ArenaSet::create(1 << 16, 8 << 20, 8 << 20).value());

    const auto& spectra = c.tensor("spectra");  // [T, 2, F]
    // The window is as long as the deep filter's order, so W comes from the model's configuration
    // and not from the case.
    const std::size_t T = spectra.dims[0], F = spectra.dims[2], W = dfn->config.df_order;
    ASSERT_GE(T, 200u);
    ASSERT_EQ(F, net.bins());
    const std::vector<float> in = spectra.logical();
    const auto speaker = c.view_if("speaker");
    // Zeros stand for the frames before the stream starts: at t = 0 only the last of the W columns
    // holds data, and the window is full of real frames from t = W - 1.
    std::vector<float> window(2 * F * W, 0.0f), out(T * 2 * F), vad;
    for (std::size_t t = 0; t < T; ++t) {
      testing::shift_frame_in(window, in, t, F, W);
      Tensor w = Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W}));
      // Cases without a speaker tensor pass null.
      auto r = net.forward(arenas, w, speaker ? &*speaker : nullptr);
      // Copied out before the result is dropped below, because the spectrum may live in arena
      // memory that the next call reuses. Frame t starts at float t * 2 * F, real parts first.
      std::memcpy(out.data() + t * 2 * F, r.spectrum.data(), 2 * F * sizeof(float));
      // The network must give a probability exactly when the reference recorded one; otherwise vad
      // and the expected tensor would differ in length.
      EXPECT_EQ(r.vad.has_value(), c.has("vad"));
      if (r.vad) vad.push_back(*r.vad);
      // The result has to let go of its arena memory first, or the check that everything is
      // released would fail on every frame.
      r = {};
      ASSERT_TRUE(arenas.all_released());
    }
    EXPECT_LT(relative_error(out, c.tensor("output").logical()), kTolerance);
    if (c.has("vad")) {
      EXPECT_LT(relative_error(vad, c.tensor("vad").logical()), kTolerance);
    }

    // Reset returns the network to its first state: the first frames come out again.
    net.reset();
    // The network's reset cannot reach this window, which belongs to the test, so the old frames
    // are cleared by hand.
    std::fill(window.begin(), window.end(), 0.0f);
    // Puts frame 0 in the newest column, as the first shift did. With F = 4 and W = 5, ri = 1 and
    // f = 2 write in[6] to window[34].
    for (std::size_t ri = 0; ri < 2; ++ri)
      for (std::size_t f = 0; f < F; ++f) window[(ri * F + f) * W + W - 1] = in[ri * F + f];
    Tensor w = Tensor::borrowed(window.data(), window.size(), Shape::standard({1, 2, F, W}));
    auto r = net.forward(arenas, w, speaker ? &*speaker : nullptr);
    // Compared bit for bit: the same input from the same state must repeat exactly, and even a
    // tiny leftover in the state would show.
    EXPECT_EQ(0, std::memcmp(r.spectrum.data(), out.data(), 2 * F * sizeof(float)));
  }
}

// The container itself loads and its record is found; the refusal comes from create, as an error
// value whose exact text is checked.
TEST(DfnOracle, SigmoidCoefficientActivationIsRefusedAtConstruction) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = testing::oracle_files("networks", "dfn_sigmoid.qelmodel");
  ASSERT_EQ(files.size(), 1u);
  auto storage = load_model_file(files[0]);
  const auto* dfn = storage->model().network().get_if<model::DfnNetwork>();
  ASSERT_NE(dfn, nullptr);
  auto built = DeepFilterNet::create(dfn->config, dfn->params);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "Unsupported activation Sigmoid in DfDecoder");
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The runner bound by RuntimeModel::from_model keeps the window itself: spectra in, the
// reference's enhanced frames and probabilities out.
TEST(DfnOracle, BoundRunnerMatchesTheReference) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  // Counts the cases really run, so the test fails instead of passing idly when no case is found
  // or all of them carry a speaker.
  std::size_t checked = 0;
  for (const auto& path : testing::oracle_files("networks", ".case")) {
    const OracleCase c = OracleCase::load(path);
    if (c.has("speaker")) continue;  // the enhancement runner passes no speaker vector
    SCOPED_TRACE(path.filename().string());
    auto bound = runner::RuntimeModel::from_model(
        load_model_file(std::filesystem::path(path).replace_extension(".qelmodel")));
    ASSERT_TRUE(bound.ok());
    runner::EnhancementModelInterface& r = *bound->enhancement();
    EXPECT_EQ(bound->has_detector_head(), c.has("vad"));
    const auto& spectra = c.tensor("spectra");
    const std::size_t F = spectra.dims[2];
    const std::vector<float> in = spectra.logical();
    // Twice: after reset the runner gives the same frames again.
    for (int round = 0; round < 2; ++round) {
      // Fresh for each round, because stream_runner appends to it and a second round would
      // otherwise double its length.
      std::vector<float> vad;
      const std::vector<float> out = testing::stream_runner(r, in, F, vad);
      EXPECT_LT(relative_error(out, c.tensor("output").logical()), kTolerance) << round;
      if (c.has("vad")) {
        EXPECT_LT(relative_error(vad, c.tensor("vad").logical()), kTolerance) << round;
      }
      // Resetting at the end of round 0 is what lets round 1 match the same reference from frame
      // 0.
      r.reset();
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace qel
