// Tensor operations: every standard-layout fast path gives exactly what the strided general path
// gives for the same logical tensor, and the fixed points of each operation.
#include "lattix/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "common/oracle_case.h"
#include "lattix/arena.h"

namespace qel::lattix {
namespace {

ArenaSet arenas() { return std::move(ArenaSet::create(0, 1 << 20, 1 << 16).value()); }

std::vector<float> logical(const Tensor& t) { return testing::logical_elements(t); }

// The same logical tensor twice: standard layout, and held with its last two axes swapped in
// memory (a transposed view).
struct TwoLayouts {
  // a() and b() borrow these vectors, so a TwoLayouts must outlive the tensors made from it.
  std::vector<float> standard, swapped;
  Shape standard_shape, swapped_shape;

  explicit TwoLayouts(std::initializer_list<std::size_t> dims) {
    standard_shape = Shape::standard(dims);
    const std::size_t n = standard_shape.numel();
    standard.resize(n);
    // The values vary and take both signs, so misplaced elements show up and activations see
    // negative as well as positive input.
    for (std::size_t i = 0; i < n; ++i) standard[i] = std::sin(0.7f * static_cast<float>(i)) * 3.0f;
    // Storage ordered with the last two dims exchanged.
    swapped.resize(n);
    swapped_shape = standard_shape;
    const auto& d = standard_shape.dims;
    // Dimensions sit at the end of the four slots, so slots 2 and 3 are the last two axes for
    // shorter shapes too. For {3, 4} this gives 3 rows, 4 columns and one plane of 12.
    const std::size_t rows = d[2], cols = d[3], plane = rows * cols;
    for (std::size_t p = 0; p < n / plane; ++p)
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
          swapped[p * plane + c * rows + r] = standard[p * plane + r * cols + c];
    // A row step now moves one float and a column step moves a whole run of rows. With 3 rows and
    // 4 columns, element (1, 2) is at 1 * 4 + 2 = 6 in standard and at 1 + 2 * 3 = 7 in swapped.
    swapped_shape.strides[2] = 1;
    swapped_shape.strides[3] = rows;
  }
  Tensor a() const { return Tensor::borrowed(standard.data(), standard.size(), standard_shape); }
  Tensor b() const { return Tensor::borrowed(swapped.data(), swapped.size(), swapped_shape); }
};

TEST(Ops, PermutationsOfStridedDataEqualThoseOfStandardData) {
  struct Case {
    std::initializer_list<std::size_t> dims;
    std::vector<std::size_t> perm;
  };
  // Swapping the last two axes undoes the layout of b(), so those cases read a source already in
  // output order. The last two shapes put axes of size one through the permutation.
  const Case cases[] = {
      {{3, 4, 5}, {0, 2, 1}},       {{2, 3, 4, 5}, {0, 1, 3, 2}}, {{2, 3, 4, 5}, {0, 2, 3, 1}},
      {{2, 3, 4, 5}, {0, 3, 1, 2}}, {{2, 3, 4, 5}, {3, 2, 1, 0}}, {{7, 1}, {1, 0}},
      {{1, 3, 1, 6}, {2, 0, 3, 1}},
  };
  auto set = arenas();
  for (const Case& c : cases) {
    TwoLayouts t(c.dims);
    TensorMut x = permute_copy(set.stack(), t.a(), c.perm);
    TensorMut y = permute_copy(set.stack(), t.b(), c.perm);
    EXPECT_EQ(logical(x.view()), logical(y.view()));
    // And against the definition: out[i] = in[j] with j[p[k]] = i_k.
    const Shape& os = x.shape();
    const Shape& is = t.standard_shape;
    std::vector<std::size_t> idx(os.ndim, 0);
    for (std::size_t flat = 0; flat < os.numel(); ++flat) {
      // Splits the flat position into one index per output axis, last axis fastest. For the first
      // case the output is 3 x 5 x 4, and position 7 gives (0, 1, 3).
      std::size_t rem = flat;
      for (std::size_t k = os.ndim; k-- > 0;) {
        idx[k] = rem % os.dim(k);
        rem /= os.dim(k);
      }
      // Output axis k walks input axis perm[k], so its index is multiplied by that axis's stride.
      // Continuing the example, (0, 1, 3) reads 0 * 20 + 1 * 1 + 3 * 5 = 16, which is input
      // element (0, 3, 1).
      std::size_t src = 0;
      for (std::size_t k = 0; k < os.ndim; ++k) src += idx[k] * is.stride(c.perm[k]);
      ASSERT_EQ(x.data()[flat], t.standard[src]);
    }
  }
}

TEST(Ops, TransposePadConcatAddAndCopyAgreeAcrossLayouts) {
  auto set = arenas();
  TwoLayouts t({2, 3, 4});
  EXPECT_EQ(logical(transpose_copy(set.stack(), t.a(), 1, 2).view()),
            logical(transpose_copy(set.stack(), t.b(), 1, 2).view()));
  // The first two counts and the last two each add up to 3, so the last two axes grow from 3 and 4
  // to 6 and 7.
  const PadCounts pads{1, 2, 3, 0};
  TensorMut pa = pad_copy(set.stack(), t.a(), pads);
  TensorMut pb = pad_copy(set.stack(), t.b(), pads);
  EXPECT_EQ(logical(pa.view()), logical(pb.view()));
  EXPECT_EQ(pa.shape().with_dim()[1], 6u);
  EXPECT_EQ(pa.shape().with_dim()[2], 7u);
  // Both tensors hold the same logical values, so exchanging the arguments must not change the
  // result, and each layout is tried in both positions. Axis -1 is the last one.
  for (int axis : {0, 1, -1}) {
    EXPECT_EQ(logical(concat_into_temporary(set.stack(), t.a(), t.b(), axis).view()),
              logical(concat_into_temporary(set.stack(), t.b(), t.a(), axis).view()))
        << axis;
  }
  // Both destinations start as all ones, so their contents agree under either set of strides
  // before the addition.
  std::vector<float> d1(24, 1.0f), d2(24, 1.0f);
  TensorMut s1 = TensorMut::borrowed(d1.data(), 24, Shape::standard({2, 3, 4}));
  TensorMut s2 = TensorMut::borrowed(d2.data(), 24, t.swapped_shape);
  add(s1, t.a());
  add(s2, t.b());  // strided destination and source
  EXPECT_EQ(logical(s1.view()), logical(s2.view()));
  TensorMut c1 = TensorMut::temporary_uninit(set.stack(), {2, 3, 4});
  copy_from_tensor(c1, t.b());
  EXPECT_EQ(logical(c1.view()), logical(t.a()));
}

TEST(Ops, ActivationsOnStridedViewsEqualTheFlatRun) {
  for (int a = 0; a <= 6; ++a) {
    // The activations overwrite their data, so every pass needs fresh tensors.
    TwoLayouts t({3, 5, 7});
    TensorMut x = TensorMut::borrowed(t.standard.data(), t.standard.size(), t.standard_shape);
    TensorMut y = TensorMut::borrowed(t.swapped.data(), t.swapped.size(), t.swapped_shape);
    apply_activation(x, static_cast<Activation>(a));
    apply_activation(y, static_cast<Activation>(a));
    EXPECT_EQ(logical(x.view()), logical(y.view())) << activation_name(static_cast<Activation>(a));
  }
}

TEST(Ops, FixedPoints) {
  EXPECT_EQ(activate(Activation::Sigmoid, 0.0f), 0.5f);
  EXPECT_EQ(activate(Activation::SiLU, 0.0f), 0.0f);
  EXPECT_EQ(activate(Activation::GELU, 0.0f), 0.0f);
  // The negative side has slope 0.01, and -2 * 0.01 is rounded, hence the tolerant comparison here
  // and exact ones around it.
  EXPECT_FLOAT_EQ(activate(Activation::LeakyReLU, -2.0f), -0.02f);
  // Large inputs must saturate to exactly one in magnitude instead of turning into NaN through
  // overflowing exponentials.
  EXPECT_EQ(activate(Activation::Tanh, 100.0f), 1.0f);
  EXPECT_EQ(activate(Activation::Tanh, -100.0f), -1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(activate(Activation::Linear, std::nanf(""))));
  EXPECT_EQ(activate(Activation::Linear, inf), inf);
  // NaN stays NaN through the exp-based activations, in the flat and the strided loops.
  for (Activation a : {Activation::Sigmoid, Activation::Tanh, Activation::SiLU}) {
    float v[3] = {std::nanf(""), inf, -inf};
    TensorMut t = TensorMut::borrowed(v, 3, Shape::standard({3}));
    apply_activation(t, a);
    EXPECT_TRUE(std::isnan(v[0])) << activation_name(a);
    EXPECT_TRUE(std::isnan(activate(a, std::nanf("")))) << activation_name(a);
  }
  EXPECT_STREQ(activation_name(Activation::LeakyReLU), "LeakyReLU");

  auto set = arenas();
  const float five = 5.0f;
  TensorMut p = pad_copy(set.stack(), Tensor::borrowed(&five, 1, Shape::standard({1, 1})),
                         PadCounts{1, 1, 1, 1});
  EXPECT_EQ(logical(p.view()), (std::vector<float>{0, 0, 0, 0, 5, 0, 0, 0, 0}));
  const float a[6] = {1, 2, 3, 4, 5, 6}, b[2] = {7, 8};
  // Joining on the last axis interleaves the sources row by row: 1 2 3 is followed by 7, then 4 5
  // 6 by 8.
  TensorMut c = concat_into_temporary(set.stack(), Tensor::borrowed(a, 6, Shape::standard({2, 3})),
                                      Tensor::borrowed(b, 2, Shape::standard({2, 1})), -1);
  EXPECT_EQ(logical(c.view()), (std::vector<float>{1, 2, 3, 7, 4, 5, 6, 8}));
  // Swapping an axis with itself is refused rather than treated as a plain copy.
  EXPECT_THROW(transpose_copy(set.stack(), Tensor::borrowed(a, 6, Shape::standard({2, 3})), 1, 1),
               Fatal);
}

TEST(Ops, MatmulWithATransposedViewEqualsTheContiguousCopy) {
  // A (3 x 4) held transposed in memory, B (4 x 2).
  TwoLayouts a({3, 4});
  const float bd[8] = {1, -1, 2, 0.5f, -3, 1, 0, 2};
  const Tensor b = Tensor::borrowed(bd, 8, Shape::standard({4, 2}));
  std::vector<float> c1(6), c2(6);
  TensorMut o1 = TensorMut::borrowed(c1.data(), 6, Shape::standard({3, 2}));
  TensorMut o2 = TensorMut::borrowed(c2.data(), 6, Shape::standard({3, 2}));
  matmul(a.a(), b, o1);
  matmul(a.b(), b, o2);
  // The two layouts may add their products in a different order, so the results are compared
  // within a few units of rounding, not bit for bit.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(c1[i], c2[i]);
}

}  // namespace
}  // namespace qel::lattix
