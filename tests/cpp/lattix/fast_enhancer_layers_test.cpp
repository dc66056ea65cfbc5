// The RnnFormer block and the whole RnnFormer alone against the reference framework, stepped one
// frame per call from zero state as the network runs them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "arena_test_util.h"
#include "common/oracle_case.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"

namespace qel::lattix {
namespace {

using testing::OracleCase;
using testing::relative_error;

constexpr double kTolerance = 1e-4;

// Reads one entry of the case's "config" list. The meaning of an index depends on the layer, and
// the runners below fix the order.
std::size_t cfg(const OracleCase& c, std::size_t i) {
  return static_cast<std::size_t>(c.ints("config").at(i));
}
Tensor t(const OracleCase& c, const std::string& n) { return c.tensor(n).view(); }
// The bias is looked up through view_if because a linear layer may have none; the weight is
// required.
LinearParams linear(const OracleCase& c, const std::string& n) {
  return LinearParams{t(c, n + "_weight"), c.view_if(n + "_bias")};
}
// The prefix is put in front of each tensor name: it is empty for a single block and "block0_",
// "block1_" and so on inside the whole RnnFormer. One GRU layer is filled, without biases.
RnnFormerBlockParams block_params(const OracleCase& c, const std::string& prefix) {
  RnnFormerBlockParams p;
  p.gru.layers[0] = GruLayerParams{t(c, prefix + "gru_weight_ih"), t(c, prefix + "gru_weight_hh"),
                                   std::nullopt, std::nullopt};
  p.linear_1 = linear(c, prefix + "linear_1");
  p.freq_linear_1 = linear(c, prefix + "freq_linear_1");
  p.freq_linear_2 = linear(c, prefix + "freq_linear_2");
  p.linear_2 = linear(c, prefix + "linear_2");
  return p;
}
// The convolution gets no bias of its own; the batch norm after it brings weight, bias, mean and
// variance, named for example "conv_in_norm_var".
Conv2dNormActParams conv(const OracleCase& c, const std::string& n) {
  Conv2dNormActParams p;
  p.conv = Conv2dParams{t(c, n + "_weight"), std::nullopt};
  p.norm = BatchNorm2dParams{t(c, n + "_norm_weight"), t(c, n + "_norm_bias"),
                             t(c, n + "_norm_mean"), t(c, n + "_norm_var")};
  return p;
}

template <class T>
T built(BuildResult<T> r, const OracleCase& c) {
  // Throws because a function that returns a value cannot use googletest's ASSERT macros. The case
  // path in the message tells which file could not be built.
  if (!r.ok()) throw std::runtime_error(c.path() + ": " + r.error().message);
  return std::move(r.value());
}

// Each step's input is `step` floats of the case's input; the layer's outputs are joined.
template <class Layer>
void expect_stepped(const OracleCase& c, Layer& layer, const Shape& step_shape) {
  // One set of arenas serves all steps of both rounds, so memory that a step failed to give back
  // would show up in the check after the loop.
  ArenaSet arenas = std::move(ArenaSet::create(1 << 12, 1 << 20, 1 << 20).value());
  const std::vector<float> in = c.tensor("input").logical();
  const std::size_t step = step_shape.numel();
  std::vector<float> out;
  // Round 0 runs the layer as built and round 1 after reset. State left over by reset would make
  // the second round differ from the expected output.
  for (int round = 0; round < 2; ++round) {
    out.clear();
    // The input length has to be a multiple of step, since each pass borrows a full step from the
    // vector without copying it.
    for (std::size_t off = 0; off < in.size(); off += step) {
      TensorMut y = layer.forward(arenas, Tensor::borrowed(in.data() + off, step, step_shape));
      ASSERT_EQ(y.shape().numel(), step);
      // The values are copied out before y goes out of scope, because its arena memory is given
      // back then and the next step may reuse it.
      out.insert(out.end(), y.data(), y.data() + step);
    }
    EXPECT_TRUE(arenas.all_released());
    // After reset the same steps give the same outputs.
    EXPECT_LT(relative_error(out, c.tensor("output").logical()), kTolerance) << round;
    layer.reset();
  }
}

using Runner = std::function<void(const OracleCase&)>;

const std::map<std::string, Runner>& runners() {
  // Built once, on the first call. The keys must equal the "layer" string in the case files, and a
  // new layer needs an entry here as well as at least one case.
  static const std::map<std::string, Runner> table = {
      {"rnnformer_block",
       [](const OracleCase& c) {
         const std::size_t P = cfg(c, 0), F = cfg(c, 1), H = cfg(c, 2);
         RnnFormerBlock b = built(RnnFormerBlock::create(P, F, H, block_params(c, "")), c);
         // A step is F * P floats; with F = 3 and P = 4 each call consumes 12.
         expect_stepped(c, b, Shape::standard({1, 1, F, P}));
       }},
      {"rnnformer",
       [](const OracleCase& c) {
         // The config entries fill the struct by position, so their order in the case file must
         // follow the order of its members.
         RnnFormerConfig k{cfg(c, 0), cfg(c, 1), cfg(c, 2), cfg(c, 3), cfg(c, 4), cfg(c, 5)};
         FastEnhancerParams p;
         p.rnnformer_freq_in = linear(c, "freq_in");
         p.rnnformer_freq_out = linear(c, "freq_out");
         p.rnnformer_conv_in = conv(c, "conv_in");
         p.rnnformer_conv_out = conv(c, "conv_out");
         // Only the first k.blocks entries are filled; the rest keep their defaults.
         for (std::size_t j = 0; j < k.blocks; ++j) {
           p.rnnformer_blocks[j] = block_params(c, "block" + std::to_string(j) + "_");
         }
         RnnFormer r = built(RnnFormer::create(k, p), c);
         expect_stepped(c, r, Shape::standard({1, k.channels, 1, k.freq_in}));
       }},
  };
  return table;
}

TEST(FastEnhancerLayers, EveryCaseMatchesTheReference) {
  // Without the variable the test is skipped, but a directory that is set and holds no cases is a
  // failure.
  if (!testing::oracle_dir_set()) GTEST_SKIP() << "QEL_TEST_ORACLE is not set";
  const auto files = testing::oracle_files("fast_enhancer/layers", ".case");
  ASSERT_FALSE(files.empty()) << "no FastEnhancer layer cases under QEL_TEST_ORACLE";
  std::map<std::string, int> seen;
  for (const auto& f : files) {
    const OracleCase c = OracleCase::load(f);
    SCOPED_TRACE(f.filename().string());
    auto it = runners().find(c.str("layer"));
    // Has to stop the test here, as the next line dereferences the iterator.
    ASSERT_NE(it, runners().end()) << "no runner for layer " << c.str("layer");
    it->second(c);
    ++seen[c.str("layer")];
  }
  // Looking up a layer that never ran inserts a count of 0, so a runner without any case fails
  // instead of going unnoticed.
  for (const auto& [name, _] : runners()) EXPECT_GT(seen[name], 0) << name;
}

TEST(FastEnhancerLayers, BlockInputOfAnotherRankIsRefused) {
  RnnFormerBlockParams p;
  // The smallest block, P = 2, F = 1 and H = 1. Both GRU weights are views of the same 12 floats,
  // with 6 columns for three groups of 2; the values do not matter because only shapes are tested.
  std::vector<float> w(3 * 4, 0.1f), sq(4, 0.1f), f(1, 0.1f);
  const Tensor wih = Tensor::borrowed(w.data(), 3 * 4, Shape::standard({2, 6}));
  const Tensor whh = Tensor::borrowed(w.data(), 3 * 4, Shape::standard({2, 6}));
  p.gru.layers[0] = GruLayerParams{wih.view(), whh.view(), std::nullopt, std::nullopt};
  p.linear_1 = LinearParams{Tensor::borrowed(sq.data(), 4, Shape::standard({2, 2})), {}};
  p.linear_2 = LinearParams{Tensor::borrowed(sq.data(), 4, Shape::standard({2, 2})), {}};
  p.freq_linear_1 = LinearParams{Tensor::borrowed(f.data(), 1, Shape::standard({1, 1})), {}};
  p.freq_linear_2 = LinearParams{Tensor::borrowed(f.data(), 1, Shape::standard({1, 1})), {}};
  auto b = RnnFormerBlock::create(2, 1, 1, p);
  // The parameters must be accepted, so that the failure below can only come from forward.
  ASSERT_TRUE(b.ok()) << b.error().message;
  ArenaSet arenas = std::move(ArenaSet::create(1 << 12, 1 << 16, 1 << 16).value());
  std::vector<float> x(2, 1.0f);
  // Two floats are the right number for a step of shape {1, 1, 1, 2}, so the rank alone is wrong.
  EXPECT_EQ(
      test::fatal_message([&] {
        (void)b.value().forward(arenas, Tensor::borrowed(x.data(), 2, Shape::standard({1, 2})));
      }),
      "Unexpected shape");
}

}  // namespace
}  // namespace qel::lattix
