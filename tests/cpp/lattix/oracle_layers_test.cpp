// Every layer against the reference framework: the case files hold the layer's configuration,
// its weights (some as transposed or stepped views), an input and the expected output.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "common/oracle_case.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/common/composite.h"
#include "lattix/layers/layers.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {
namespace {

using testing::logical_elements;
using testing::OracleCase;
using testing::relative_error;

// Upper bound on the relative error between a layer's result and the stored one.
constexpr double kTolerance = 1e-4;

ArenaSet test_arenas() {
  auto a = ArenaSet::create(1 << 16, 4 << 20, 4 << 20);
  return std::move(a.value());
}

// at() throws when the configuration is too short. A negative entry would become a huge size here,
// so entries that use a negative number for "none" are read through ints() instead.
std::size_t cfg(const OracleCase& c, std::size_t i) {
  return static_cast<std::size_t>(c.ints("config").at(i));
}
// A negative number means no activation; other numbers are taken as the enum value itself.
std::optional<Activation> act_of(std::int64_t v) {
  if (v < 0) return std::nullopt;
  return static_cast<Activation>(v);
}
Tensor t(const OracleCase& c, const std::string& n) { return c.tensor(n).view(); }
std::optional<Tensor> ot(const OracleCase& c, const std::string& n) { return c.view_if(n); }

// Unwraps a build result, or throws with the case's path and the build error. The exception leaves
// the test body, so the remaining case files are not run after a failed build.
template <class T>
T built(BuildResult<T> r, const OracleCase& c) {
  if (!r.ok()) throw std::runtime_error(c.path() + ": " + r.error().message);
  return std::move(r.value());
}

// Compares dimensions first and then values in logical order, so the memory layout of the result
// does not matter. Both checks are non-fatal: a wrong shape is reported and the values are still
// compared.
void expect_output(const OracleCase& c, const Tensor& actual, const std::string& name = "output") {
  const auto& want = c.tensor(name);
  const auto dims = actual.shape().with_dim();
  EXPECT_EQ(std::vector<std::size_t>(dims.begin(), dims.end()), want.dims) << c.path();
  EXPECT_LT(relative_error(logical_elements(actual), want.logical()), kTolerance) << c.path();
}

// The pointwise and norm parts stay unset unless the case has their weight. Once norm_weight is
// present, the other three norm tensors are fetched unconditionally, while the convolution biases
// remain optional.
Conv2dNormActParams block_params(const OracleCase& c) {
  Conv2dNormActParams p;
  p.conv = Conv2dParams{t(c, "conv_weight"), ot(c, "conv_bias")};
  if (c.has("pointwise_weight")) {
    p.pointwise = Conv2dParams{t(c, "pointwise_weight"), ot(c, "pointwise_bias")};
  }
  if (c.has("norm_weight")) {
    p.norm = BatchNorm2dParams{t(c, "norm_weight"), t(c, "norm_bias"), t(c, "norm_mean"),
                               t(c, "norm_var")};
  }
  return p;
}

// The order of the config entries is a contract with the case files: 0 to 11 are read here, and
// the pixel shuffle runner reads entry 12 itself. Entry 7 goes through act_of because it may be
// negative.
Conv2dNormActConfig block_config(const OracleCase& c) {
  Conv2dNormActConfig b;
  b.kernel_t = cfg(c, 0);
  b.kernel_f = cfg(c, 1);
  b.in_channels = cfg(c, 2);
  b.out_channels = cfg(c, 3);
  b.lookahead = cfg(c, 4);
  b.stride_f = cfg(c, 5);
  b.dilation_f = cfg(c, 6);
  b.activation = act_of(c.ints("config").at(7));
  b.pad_freq = cfg(c, 8) != 0;
  b.pad_time = cfg(c, 9) != 0;
  b.separable = cfg(c, 10) != 0;
  b.norm = cfg(c, 11) != 0;
  return b;
}

// Tensor names end in the layer number, so layer 1 reads weight_ih_l1 and weight_hh_l1, plus the
// matching biases if they exist.
GruParams gru_params(const OracleCase& c, std::size_t layers) {
  GruParams p;
  for (std::size_t l = 0; l < layers; ++l) {
    const std::string s = std::to_string(l);
    p.layers[l] = GruLayerParams{t(c, "weight_ih_l" + s), t(c, "weight_hh_l" + s),
                                 ot(c, "bias_ih_l" + s), ot(c, "bias_hh_l" + s)};
  }
  return p;
}

// The group number is appended to both prefixes: with "input_g" and "input_bias_g", group 2 reads
// input_g2 and the optional input_bias_g2.
GroupedLinearParams grouped_params(const OracleCase& c, const std::string& prefix,
                                   const std::string& bias_prefix, std::size_t groups) {
  GroupedLinearParams p;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::string s = std::to_string(g);
    p.groups[g] = LinearParams{t(c, prefix + s), ot(c, bias_prefix + s)};
  }
  return p;
}

using Runner = std::function<void(const OracleCase&, ArenaSet&)>;

// Maps the layer name stored in a case to the code that builds that layer, runs it and checks the
// output. The table is built on the first call and then shared, so iterators from separate calls
// can be compared. A new entry also needs at least one case file, because the test fails for a
// kind that was never seen.
const std::map<std::string, Runner>& runners() {
  static const std::map<std::string, Runner> table = {
      {"activation",
       [](const OracleCase& c, ArenaSet& a) {
         Tensor in = t(c, "input");
         // The copy has standard layout, so this run covers contiguous data whatever strides the
         // input has.
         TensorMut x = TensorMut::temporary_uninit(a.stack(), in.shape().with_dim());
         copy_from_tensor(x, in);
         apply_activation(x, static_cast<Activation>(cfg(c, 0)));
         expect_output(c, x.view());
         // The same activation in place on the strided view itself.
         std::vector<float> storage = c.tensor("input").storage;
         TensorMut v = TensorMut::borrowed(storage.data(), storage.size(), in.shape());
         apply_activation(v, static_cast<Activation>(cfg(c, 0)));
         expect_output(c, v.view());
       }},
      {"conv2d",
       [](const OracleCase& c, ArenaSet& a) {
         Tensor w = t(c, "weight");
         // The weight's second axis counts input channels per group, so the total is derived by
         // multiplying with the groups entry: 2 per group in 4 groups gives 8. The case does not
         // store the total itself.
         Conv2dConfig k{w.shape().dim(1) * cfg(c, 9),
                        cfg(c, 0),
                        cfg(c, 1),
                        cfg(c, 2),
                        cfg(c, 3),
                        cfg(c, 4),
                        cfg(c, 5),
                        cfg(c, 6),
                        cfg(c, 7),
                        cfg(c, 8),
                        cfg(c, 9)};
         Conv2d l = built(Conv2d::create(k, Conv2dParams{w.view(), ot(c, "bias")}), c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"conv1d",
       [](const OracleCase& c, ArenaSet& a) {
         Tensor w = t(c, "weight");
         // As for conv2d, the input channel count is derived from the weight and the groups entry,
         // here entry 5.
         Conv1dConfig k{w.shape().dim(1) * cfg(c, 5),
                        cfg(c, 0),
                        cfg(c, 1),
                        cfg(c, 2),
                        cfg(c, 3),
                        cfg(c, 4),
                        cfg(c, 5)};
         Conv1d l = built(Conv1d::create(k, Conv1dParams{w.view(), ot(c, "bias")}), c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"linear",
       [](const OracleCase& c, ArenaSet& a) {
         Linear l = built(
             Linear::create(cfg(c, 0), cfg(c, 1), LinearParams{t(c, "weight"), ot(c, "bias")}), c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"gru",
       [](const OracleCase& c, ArenaSet& a) {
         GruConfig k{cfg(c, 0), cfg(c, 1), cfg(c, 2), cfg(c, 3) != 0, cfg(c, 4) != 0};
         Gru l = built(Gru::create(k, gru_params(c, k.num_layers)), c);
         const auto& hn = c.tensor("h_n");
         // The state has as many elements as the expected final state and is zero unless the case
         // supplies h0.
         std::vector<float> h(hn.logical().size(), 0.0f);
         if (const auto* h0 = c.tensor_if("h0")) h = h0->logical();
         std::vector<std::size_t> hd = hn.dims;
         // The state borrows h, so forward leaves the final state in that vector, where it is
         // compared with h_n below. h must have its final contents before this line, since
         // assigning to it later could move its buffer.
         TensorMut state = TensorMut::borrowed(h.data(), h.size(), Shape::standard(hd));
         expect_output(c, l.forward(a, t(c, "input"), &state).view());
         EXPECT_LT(relative_error(h, hn.logical()), kTolerance) << c.path() << " h_n";
         // Only a case without h0 expects output computed from a zero state, so only there must a
         // null state give the same result.
         if (!c.has("h0")) {
           // Without a state the call starts from zeros every time.
           expect_output(c, l.forward(a, t(c, "input"), nullptr).view());
         }
       }},
      {"batchnorm2d",
       [](const OracleCase& c, ArenaSet& a) {
         Tensor w = t(c, "weight");
         // The parameter type selects the two-dimensional form of BatchNorm; the batchnorm1d
         // runner builds the same class from BatchNorm1dParams. Epsilon comes from the first
         // stored element of its own tensor.
         BatchNorm l =
             built(BatchNorm::create(w.shape().dim(0),
                                     BatchNorm2dParams{w.view(), t(c, "bias"), t(c, "running_mean"),
                                                       t(c, "running_var")},
                                     c.tensor("eps").storage.at(0)),
                   c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"batchnorm1d",
       [](const OracleCase& c, ArenaSet& a) {
         Tensor w = t(c, "weight");
         BatchNorm l =
             built(BatchNorm::create(w.shape().dim(0),
                                     BatchNorm1dParams{w.view(), t(c, "bias"), t(c, "running_mean"),
                                                       t(c, "running_var")},
                                     c.tensor("eps").storage.at(0)),
                   c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"layernorm",
       [](const OracleCase& c, ArenaSet& a) {
         Tensor w = t(c, "weight");
         LayerNorm l = built(
             LayerNorm::create(w.shape().dim(0), LayerNormParams{w.view(), ot(c, "bias")}), c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"maxpool2d",
       [](const OracleCase& c, ArenaSet& a) {
         // The entries alternate between the two axes: the even ones from 0 to 6 describe the
         // first axis, the odd ones from 1 to 7 the second. Entry 8 is a flag for the whole layer.
         MaxPool2d l(PoolAxis{cfg(c, 0), cfg(c, 2), cfg(c, 4), cfg(c, 6)},
                     PoolAxis{cfg(c, 1), cfg(c, 3), cfg(c, 5), cfg(c, 7)}, cfg(c, 8) != 0);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"adaptive_maxpool2d",
       [](const OracleCase& c, ArenaSet& a) {
         AdaptiveMaxPool2d l(cfg(c, 0), cfg(c, 1));
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"conv2d_norm_act",
       [](const OracleCase& c, ArenaSet& a) {
         Conv2dNormAct l = built(Conv2dNormAct::create(block_config(c), block_params(c)), c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"conv2d_norm_act_pixel_shuffle",
       [](const OracleCase& c, ArenaSet& a) {
         Conv2dNormActPixelShuffle l = built(
             Conv2dNormActPixelShuffle::create(block_config(c), cfg(c, 12), block_params(c)), c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"grouped_linear",
       [](const OracleCase& c, ArenaSet& a) {
         GroupedLinear l =
             built(GroupedLinear::create(cfg(c, 0), cfg(c, 1), cfg(c, 2),
                                         grouped_params(c, "weight_g", "weight_bias_g", cfg(c, 2))),
                   c);
         expect_output(c, l.forward(a, t(c, "input")).view());
       }},
      {"squeezed_gru",
       [](const OracleCase& c, ArenaSet& a) {
         const auto& cf = c.ints("config");
         SqueezedGruConfig k;
         // A negative first entry leaves the output size unset, and then no output weights are
         // looked up either.
         if (cf.at(0) >= 0) k.output = static_cast<std::size_t>(cf.at(0));
         k.num_layers = cfg(c, 1);
         k.groups = cfg(c, 2);
         k.gru_bias = cfg(c, 3) != 0;
         k.relu = cfg(c, 4) != 0;
         k.input_size = cfg(c, 5);
         k.hidden_size = cfg(c, 6);
         SqueezedGruParams p;
         p.input = grouped_params(c, "input_g", "input_bias_g", k.groups);
         p.gru = gru_params(c, k.num_layers);
         if (k.output) p.output = grouped_params(c, "output_g", "output_bias_g", k.groups);
         Tensor x = t(c, "input");
         const std::size_t B = x.shape().dim(0), T = x.shape().dim(1);
         // The batch size is fixed when the layer is built, because it keeps a state between
         // calls. That is also why reset() has to come before the second run: its first frame
         // would otherwise continue from the end of the full sequence.
         SqueezedGru l = built(SqueezedGru::create(k, p, B), c);
         expect_output(c, l.forward(a, x).view());
         // One frame per call carries the state and gives the same sequence.
         l.reset();
         const std::size_t out = l.out_features();
         std::vector<float> frames(B * T * out);
         for (std::size_t step = 0; step < T; ++step) {
           // Cuts the half-open range [step, step + 1) out of the time axis, which keeps that axis
           // with length one.
           Tensor frame =
               x.slice({{0, kToEnd},
                        {static_cast<std::int64_t>(step), static_cast<std::int64_t>(step + 1)},
                        {0, kToEnd}});
           TensorMut y = l.forward(a, frame);
           // Each call returns one frame for every batch entry, while the expected output holds
           // whole sequences one after another. With T = 3 and out = 4, batch entry 1 at step 2
           // goes to (1 * 3 + 2) * 4 = 20.
           for (std::size_t b = 0; b < B; ++b)
             for (std::size_t j = 0; j < out; ++j)
               frames[(b * T + step) * out + j] = y.data()[b * out + j];
         }
         EXPECT_LT(relative_error(frames, c.tensor("output").logical()), kTolerance)
             << c.path() << " frame by frame";
       }},
      {"complex_spectrogram_filter",
       [](const OracleCase& c, ArenaSet& a) {
         expect_output(c, complex_spectrogram_filter(a, t(c, "spec"), t(c, "coefs")).view());
       }},
      {"film",
       [](const OracleCase& c, ArenaSet& a) {
         const auto& cf = c.ints("config");
         std::optional<std::size_t> hidden;
         // A negative entry means no hidden size is given, so the optional stays empty.
         if (cf.at(2) >= 0) hidden = static_cast<std::size_t>(cf.at(2));
         FilmFusion l =
             built(FilmFusion::create(
                       cfg(c, 0), cfg(c, 1), hidden,
                       FilmFusionParams{LinearParams{t(c, "first_weight"), ot(c, "first_bias")},
                                        LinearParams{t(c, "second_weight"), ot(c, "second_bias")}}),
                   c);
         expect_output(c, l.apply(a, t(c, "input"), t(c, "speaker")).view());
       }},
  };
  return table;
}

TEST(OracleLayers, EveryCaseMatchesTheReference) {
  // Without the reference directory the test is skipped. With it set, finding no files is a
  // failure, so a wrong path cannot pass unnoticed.
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = testing::oracle_files("layers", ".case");
  ASSERT_FALSE(files.empty()) << "no layer cases under QEL_TEST_ORACLE";
  // Looking up a kind that never occurred yields zero, which the closing loop reports.
  std::map<std::string, int> seen;
  for (const auto& f : files) {
    const OracleCase c = OracleCase::load(f);
    const std::string& layer = c.str("layer");
    SCOPED_TRACE(f.filename().string());
    auto it = runners().find(layer);
    ASSERT_NE(it, runners().end()) << "no runner for layer " << layer;
    // Every case gets its own arenas, so memory still held after one case cannot affect the next.
    ArenaSet arenas = test_arenas();
    it->second(c, arenas);
    // The runner's tensors are gone once it returns, so anything still taken here was kept beyond
    // its use.
    EXPECT_TRUE(arenas.all_released()) << f;
    ++seen[layer];
  }
  // Every layer kind has cases.
  for (const auto& [name, _] : runners()) EXPECT_GT(seen[name], 0) << name;
}

}  // namespace
}  // namespace qel::lattix
