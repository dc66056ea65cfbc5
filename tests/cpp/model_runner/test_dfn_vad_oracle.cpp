// The detector network streamed frame by frame against the reference framework, directly and
// through the VAD runner bound by RuntimeModel: random-weight containers written by the
// exporter, at least 200 frames each.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/oracle_case.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/dfn_vad/dfn_vad.h"
#include "model_runner/runtime_model.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace qel {
namespace {

using lattix::DfnVad;
using lattix::DfnVadConfig;
using lattix::Shape;
using lattix::Tensor;
using testing::OracleCase;
using testing::relative_error;

constexpr double kTolerance = 1e-4;

// One detector case: the reference's spectra and probabilities with the model written for them.
struct Loaded {
  OracleCase c;
  std::shared_ptr<const model::ModelStorage> storage;
  const model::DfnVadNetwork* record = nullptr;

  explicit Loaded(const std::filesystem::path& case_path)
      : c(OracleCase::load(case_path)),
        storage(testing::load_model_file(
            std::filesystem::path(case_path).replace_extension(".qelmodel"))),
        record(storage->model().network().get_if<model::DfnVadNetwork>()) {
    if (record == nullptr) throw std::runtime_error("not a detector model");
  }
  DfnVad network() const {
    auto built = DfnVad::create(record->config, record->params);
    if (!built.ok()) throw std::runtime_error(built.error().message);
    return std::move(built.value());
  }
  std::size_t frames() const { return record->config.window_frames; }
};

lattix::ArenaSet test_arenas() {
  return std::move(lattix::ArenaSet::create(1 << 16, 8 << 20, 8 << 20).value());
}

// The runner's window, kept here for the network on its own: one frame shifted in per call.
struct Window {
  std::size_t F, W;
  std::vector<float> data;
  Window(std::size_t bins, std::size_t frames) : F(bins), W(frames), data(2 * bins * frames) {}
  void push(const float* frame) {  // frame: [2, F]
    for (std::size_t ri = 0; ri < 2; ++ri)
      for (std::size_t f = 0; f < F; ++f) {
        float* row = data.data() + (ri * F + f) * W;
        std::memmove(row, row + 1, (W - 1) * sizeof(float));
        row[W - 1] = frame[ri * F + f];
      }
  }
  Tensor view() const {
    return Tensor::borrowed(data.data(), data.size(), Shape::standard({1, 2, F, W}));
  }
};

std::vector<std::filesystem::path> cases() {
  auto files = testing::oracle_files("vad", ".case");
  if (files.empty()) ADD_FAILURE() << "no detector cases under QEL_TEST_ORACLE";
  return files;
}

// Streamed from a fresh network, then back to its first state: two resets in a row leave it
// exactly where a freshly built one starts, and a window of zeros (-2.5 in every ERB feature)
// gives the reference's answer on every call after a reset.
TEST(DfnVadOracle, StreamedFramesMatchTheReference) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  for (const auto& path : cases()) {
    SCOPED_TRACE(path.filename().string());
    const Loaded l(path);
    DfnVad net = l.network();
    auto arenas = test_arenas();
    const auto& spectra = l.c.tensor("spectra");  // [T, 2, F]
    const std::size_t T = spectra.dims[0], F = spectra.dims[2];
    ASSERT_GE(T, 200u);
    ASSERT_EQ(F, net.bins());
    const std::vector<float> in = spectra.logical();
    Window window(F, l.frames());
    std::vector<float> vad;
    for (std::size_t t = 0; t < T; ++t) {
      window.push(in.data() + t * 2 * F);
      vad.push_back(net.forward(arenas, window.view()));
      ASSERT_TRUE(arenas.all_released());
    }
    const double err = relative_error(vad, l.c.tensor("vad").logical());
    EXPECT_LT(err, kTolerance);
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", err);
    RecordProperty(path.stem().string(), text);

    DfnVad fresh = l.network();
    net.reset();
    net.reset();
    EXPECT_EQ(net.forward(arenas, window.view()), fresh.forward(arenas, window.view()));
    const Window zeros(F, l.frames());
    const float expected = l.c.tensor("zero_window_vad").logical().at(0);
    for (int i = 0; i < 2; ++i) {
      net.reset();
      EXPECT_LT(relative_error({net.forward(arenas, zeros.view())}, {expected}), kTolerance);
    }
  }
}

// The runner keeps the window itself: spectra in, the reference's probabilities out, twice,
// with a reset between.
TEST(DfnVadOracle, BoundRunnerMatchesTheReference) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  for (const auto& path : cases()) {
    SCOPED_TRACE(path.filename().string());
    const Loaded l(path);
    auto bound = runner::RuntimeModel::from_model(l.storage);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(bound->kind(), runner::RunnerKind::Vad);
    EXPECT_TRUE(bound->has_detector_head());
    EXPECT_EQ(bound->enhancement(), nullptr);
    ASSERT_NE(bound->vad(), nullptr);
    runner::VadModelInterface& r = *bound->vad();
    const auto& spectra = l.c.tensor("spectra");
    const std::size_t T = spectra.dims[0], F = spectra.dims[2];
    const std::vector<float> in = spectra.logical();
    std::vector<runner::Complex> frame(F);
    for (int round = 0; round < 2; ++round) {
      std::vector<float> vad;
      for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t f = 0; f < F; ++f) {
          frame[f] = {in[(t * 2) * F + f], in[(t * 2 + 1) * F + f]};
        }
        const std::vector<runner::Complex> before = frame;
        auto p = r.process(frame);
        ASSERT_TRUE(p.ok());
        vad.push_back(p.value());
        ASSERT_EQ(frame, before);  // the detector leaves the spectrum alone
      }
      EXPECT_LT(relative_error(vad, l.c.tensor("vad").logical()), kTolerance) << round;
      r.reset();
    }
    // A spectrum of another length is the frame's failure, not a throw.
    frame.resize(F + 1);
    EXPECT_FALSE(r.process(frame).ok());
  }
}

// Records that disagree with their configuration are refused when the network is built, never
// found in the middle of a stream.
TEST(DfnVadOracle, RecordsThatDisagreeWithTheConfigurationAreRefused) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const Loaded l(testing::oracle_files("vad", "vad_small.case").at(0));
  const model::DfnVadNetwork& n = *l.record;
  ASSERT_TRUE(DfnVad::create(n.config, n.params).ok());
  const struct {
    const char* name;
    std::function<void(DfnVadConfig&)> change;
  } table[] = {
      {"conv_channels", [](DfnVadConfig& c) { c.conv_channels += 1; }},
      {"emb_hidden", [](DfnVadConfig& c) { c.emb_hidden += 2; }},
      {"erb_bands", [](DfnVadConfig& c) { c.erb_bands += 4; }},
      {"df_bins", [](DfnVadConfig& c) { c.df_bins -= 2; }},
      {"fft_size", [](DfnVadConfig& c) { c.fft_size += 2; }},
      {"enc_gru_layers", [](DfnVadConfig& c) { c.enc_gru_layers += 1; }},
      {"linear_groups", [](DfnVadConfig& c) { c.linear_groups = 2; }},
      {"input_kernel", [](DfnVadConfig& c) { c.input_kernel.second = 5; }},
      {"separable", [](DfnVadConfig& c) { c.separable = !c.separable; }},
      {"vad_channels", [](DfnVadConfig& c) { c.vad.vad_channels += 1; }},
      {"vad_kernel", [](DfnVadConfig& c) { c.vad.vad_kernel.second = 5; }},
      {"vad_kernel with time", [](DfnVadConfig& c) { c.vad.vad_kernel.first = 2; }},
      {"vad_extra_convs beyond the records", [](DfnVadConfig& c) { c.vad.vad_extra_convs = 1; }},
      {"vad_extra_convs above four", [](DfnVadConfig& c) { c.vad.vad_extra_convs = 5; }},
      {"lookahead_frames of the whole window",
       [](DfnVadConfig& c) { c.lookahead_frames = c.window_frames; }},
      {"conv_lookahead beyond lookahead_frames", [](DfnVadConfig& c) { c.conv_lookahead = 1; }},
      {"input frames beyond the window", [](DfnVadConfig& c) { c.window_frames = 2; }},
      {"no window", [](DfnVadConfig& c) { c.window_frames = 0; }},
      {"zero hop", [](DfnVadConfig& c) { c.hop_size = 0; }},
  };
  for (const auto& row : table) {
    DfnVadConfig c = n.config;
    row.change(c);
    auto built = DfnVad::create(c, n.params);
    EXPECT_FALSE(built.ok()) << row.name;
  }
}

// Binding refuses pairs outside the kind table even when both records are sound, and a
// detector whose framing or look-ahead disagrees with its network, or whose records disagree
// with its configuration.
TEST(DfnVadOracle, BindingRefusesMismatchedModels) {
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const struct {
    const char* file;
    FailureKind expected;
  } table[] = {
      {"refused_vad_metadata_dfn_network.qelmodel", FailureKind::ModelTypeUnsupported},
      {"refused_enhancement_metadata_dfn_vad_network.qelmodel", FailureKind::ModelTypeUnsupported},
      {"refused_framing.qelmodel", FailureKind::ModelInvalid},
      {"refused_lookahead.qelmodel", FailureKind::ModelInvalid},
      {"refused_channels.qelmodel", FailureKind::ModelInvalid},
      {"refused_missing_extra_conv.qelmodel", FailureKind::ModelInvalid},
      {"refused_filterbank.qelmodel", FailureKind::ModelInvalid},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.file);
    const auto files = testing::oracle_files("vad", row.file);
    ASSERT_EQ(files.size(), 1u);
    auto bound = runner::RuntimeModel::from_model(testing::load_model_file(files[0]));
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), row.expected);
  }
}

}  // namespace
}  // namespace qel
