/*
 * Runs the networks' elementwise and shape-changing tensor operations and hands matrix products to
 * gemm. Shapes carry four right-aligned dims, with the active ones last, so a single four-deep
 * loop serves ranks 1 to 4. Standard-layout data takes flat loops or memcpy, while other layouts
 * are walked through their strides. Functions that take a stack arena work out the result shape
 * first, draw an uninitialised tensor from that arena and then fill every element of it.
 */
#include "lattix/ops/ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common/failure.h"
#include "lattix/ops/gemm.h"

namespace qel::lattix {
namespace {

constexpr float kLeakySlope = 0.01f;
constexpr float kInvSqrt2 = 0.70710677f;

// Computes x * Phi(x), with Phi the normal distribution function written through erf. At x = 0 it
// gives 0, and for large positive x the second factor nears 2, so the result nears x.
inline float gelu_of(float x) { return (0.5f * x) * (1.0f + std::erf(x * kInvSqrt2)); }

// Visits matching elements of two tensors with equal dims through their strides.
template <class F>
void zip_strided(float* dst, const Shape& ds, const float* src, const Shape& ss, F f) {
  // Loop bounds come from ds alone and ss lends only its strides, so a smaller source would be
  // read out of range. Callers check the dims first or, as in concatenation, build ds from the
  // source's own dims. A zero dim visits nothing.
  const auto& d = ds.dims;
  for (std::size_t i0 = 0; i0 < d[0]; ++i0)
    for (std::size_t i1 = 0; i1 < d[1]; ++i1)
      for (std::size_t i2 = 0; i2 < d[2]; ++i2) {
        float* drow = dst + i0 * ds.strides[0] + i1 * ds.strides[1] + i2 * ds.strides[2];
        const float* srow = src + i0 * ss.strides[0] + i1 * ss.strides[1] + i2 * ss.strides[2];
        for (std::size_t i3 = 0; i3 < d[3]; ++i3) {
          f(drow[i3 * ds.strides[3]], srow[i3 * ss.strides[3]]);
        }
      }
}

void check_ndim(std::size_t ndim) {
  QEL_CHECK(ndim >= 1 && ndim <= 4, "ndim must be between 1 and 4");
}

// Compares the four padded dims but not ndim, so tensors of different rank pass when their padded
// dims match.
void check_same_dims(const Shape& a, const Shape& b) {
  QEL_CHECK(a.dims == b.dims, "tensor shapes must agree");
}

// Standard shape with the given padded dims and ndim.
Shape standard_of(const std::array<std::size_t, 4>& dims, std::size_t ndim) {
  // Must come first: 4 - ndim would wrap around for a rank above 4. With dims {1, 1, 2, 3} and
  // ndim 2, the span below starts at entry 2 and yields (2, 3).
  check_ndim(ndim);
  return Shape::standard(std::span<const std::size_t>(dims.data() + 4 - ndim, ndim));
}

}  // namespace

const char* activation_name(Activation a) {
  switch (a) {
    case Activation::ReLU:
      return "ReLU";
    case Activation::LeakyReLU:
      return "LeakyReLU";
    case Activation::GELU:
      return "GELU";
    case Activation::Sigmoid:
      return "Sigmoid";
    case Activation::SiLU:
      return "SiLU";
    case Activation::Tanh:
      return "Tanh";
    case Activation::Linear:
      return "Linear";
  }
  // Reached only by a value outside the named kinds, such as an unchecked integer cast to
  // Activation.
  return "Unknown";
}

// Seven kinds, 0 to 6, as many as activate has cases. A kind numbered 7 would be rejected until
// this bound is raised.
bool activation_index_valid(std::uint32_t index) { return index <= 6; }

float activate(Activation a, float x) {
  switch (a) {
    case Activation::ReLU:
      return std::max(x, 0.0f);
    case Activation::LeakyReLU:
      return x > 0.0f ? x : kLeakySlope * x;
    case Activation::GELU:
      return gelu_of(x);
    case Activation::Sigmoid:
      return sigmoid_approx(x);
    case Activation::SiLU:
      return x * sigmoid_approx(x);
    case Activation::Tanh:
      return tanh_approx(x);
    case Activation::Linear:
      return x;
  }
  return x;
}

namespace {

QEL_VECTOR_CLONES void relu_row(float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = std::max(p[i], 0.0f);
}
// The first lambda supplies the exponent and the second receives x with e = exp(-x), giving 1 / (1
// + e). At x = 0, e is 1 and the result 0.5.
QEL_VECTOR_CLONES void sigmoid_row(float* p, std::size_t n) {
  map_with_exp(
      p, n, [](float x) { return -x; }, [](float, float e) { return 1.0f / (1.0f + e); });
}
QEL_VECTOR_CLONES void silu_row(float* p, std::size_t n) {
  map_with_exp(
      p, n, [](float x) { return -x; }, [](float x, float e) { return x * (1.0f / (1.0f + e)); });
}
// Uses tanh(x) = 1 - 2 / (exp(2x) + 1), which needs one exponential per element. In this form even
// an infinite e gives 1, where (e - 1) / (e + 1) would give NaN.
QEL_VECTOR_CLONES void tanh_row(float* p, std::size_t n) {
  map_with_exp(
      p, n, [](float x) { return 2.0f * x; },
      [](float, float e) { return 1.0f - 2.0f / (e + 1.0f); });
}

}  // namespace

// Works in place on n adjacent floats. Strided data has to be gathered first, as apply_activation
// does.
void activate_row(Activation a, float* p, std::size_t n) {
  switch (a) {
    case Activation::ReLU:
      return relu_row(p, n);
    case Activation::LeakyReLU:
      for (std::size_t i = 0; i < n; ++i) p[i] = p[i] > 0.0f ? p[i] : kLeakySlope * p[i];
      return;
    case Activation::GELU:
      for (std::size_t i = 0; i < n; ++i) p[i] = gelu_of(p[i]);
      return;
    case Activation::Sigmoid:
      return sigmoid_row(p, n);
    case Activation::SiLU:
      return silu_row(p, n);
    case Activation::Tanh:
      return tanh_row(p, n);
    case Activation::Linear:
      return;
  }
}

void apply_activation(TensorMut& t, Activation a) {
  if (a == Activation::Linear) return;
  const Shape& s = t.shape();
  // Standard layout has no gaps between rows, so the whole tensor can be treated as a single row
  // of numel elements.
  if (s.is_standard_layout()) return activate_row(a, t.data(), s.numel());
  // Strided rows go through the same row kernel, a block at a time, for the same values.
  constexpr std::size_t kBlock = 64;
  float buf[kBlock];
  const auto& d = s.dims;
  const auto& st = s.strides;
  for (std::size_t i0 = 0; i0 < d[0]; ++i0)
    for (std::size_t i1 = 0; i1 < d[1]; ++i1)
      for (std::size_t i2 = 0; i2 < d[2]; ++i2) {
        float* row = t.data() + i0 * st[0] + i1 * st[1] + i2 * st[2];
        // Each block is gathered into buf, activated and scattered back before the next one
        // starts. A row of 150 elements runs as blocks of 64, 64 and 22, so buf never overflows.
        for (std::size_t k0 = 0; k0 < d[3]; k0 += kBlock) {
          const std::size_t m = std::min(kBlock, d[3] - k0);
          for (std::size_t k = 0; k < m; ++k) buf[k] = row[(k0 + k) * st[3]];
          activate_row(a, buf, m);
          for (std::size_t k = 0; k < m; ++k) row[(k0 + k) * st[3]] = buf[k];
        }
      }
}

void relu(TensorMut& t) { apply_activation(t, Activation::ReLU); }
void leaky_relu(TensorMut& t) { apply_activation(t, Activation::LeakyReLU); }
void sigmoid(TensorMut& t) { apply_activation(t, Activation::Sigmoid); }
void silu(TensorMut& t) { apply_activation(t, Activation::SiLU); }
void tanh(TensorMut& t) { apply_activation(t, Activation::Tanh); }

void add(TensorMut& dst, const Tensor& src) {
  const Shape& ds = dst.shape();
  const Shape& ss = src.shape();
  if (ds.is_standard_layout() && ss.is_standard_layout()) {
    const std::size_t n = std::min(ds.numel(), ss.numel());
    float* d = dst.data();
    const float* s = src.data();
    for (std::size_t i = 0; i < n; ++i) d[i] += s[i];
    return;
  }
  check_same_dims(ds, ss);
  zip_strided(dst.data(), ds, src.data(), ss, [](float& a, float b) { a += b; });
}

void copy_from_tensor(TensorMut& dst, const Tensor& src) {
  const Shape& ds = dst.shape();
  const Shape& ss = src.shape();
  check_same_dims(ds, ss);
  if (ds.is_standard_layout() && ss.is_standard_layout()) {
    // memcpy requires that the two tensors do not overlap.
    std::memcpy(dst.data(), src.data(), ds.numel() * sizeof(float));
    return;
  }
  zip_strided(dst.data(), ds, src.data(), ss, [](float& a, float b) { a = b; });
}

// Reorders dims and strides without touching data, so the result describes the same memory read in
// another order. Entry k of p names the source dimension that becomes dimension k: a standard (2,
// 3, 4) with strides (12, 4, 1) and p = {2, 0, 1} becomes (4, 2, 3) with strides (1, 12, 4).
Shape permuted_shape(const Shape& s, std::span<const std::size_t> p) {
  check_ndim(s.ndim);
  QEL_CHECK(p.size() == s.ndim, "permutation must name every dimension");
  Shape out = s;
  std::array<bool, 4> seen{};
  for (std::size_t k = 0; k < s.ndim; ++k) {
    // The range test guards the lookup in seen. Together with the size check, refusing repeats
    // makes p a true permutation, so no dimension is lost or used twice.
    QEL_CHECK(p[k] < s.ndim && !seen[p[k]], "permutation entry out of range");
    seen[p[k]] = true;
    out.dims[4 - s.ndim + k] = s.dim(p[k]);
    out.strides[4 - s.ndim + k] = s.stride(p[k]);
  }
  return out;
}

void permute_into_tensor(const float* in, const Shape& in_shape, std::span<const std::size_t> p,
                         float* out) {
  gather_logical(in, permuted_shape(in_shape, p), out);
}

TensorMut permute_copy(StackArena& arena, const Tensor& in, std::span<const std::size_t> p) {
  const Shape v = permuted_shape(in.shape(), p);
  TensorMut out = TensorMut::temporary_uninit(arena, v.with_dim());
  permute_into_tensor(in.data(), in.shape(), p, out.data());
  return out;
}

void permute_copy_into_output(const Tensor& in, std::span<const std::size_t> p, TensorMut& out) {
  const Shape v = permuted_shape(in.shape(), p);
  check_same_dims(v, out.shape());
  // permute_into_tensor gets only a bare pointer and no output strides, so it can serve just a
  // standard-layout output. Other outputs are filled element by element through their own strides.
  // In both cases out must not share memory with in, or elements would be overwritten before they
  // are read.
  if (out.shape().is_standard_layout()) {
    permute_into_tensor(in.data(), in.shape(), p, out.data());
    return;
  }
  zip_strided(out.data(), out.shape(), in.data(), v, [](float& a, float b) { a = b; });
}

TensorMut transpose_copy(StackArena& arena, const Tensor& in, std::size_t d1, std::size_t d2) {
  QEL_CHECK(d1 != d2, "dim1 and dim2 must be different");
  const std::size_t n = in.shape().ndim;
  QEL_CHECK(d1 < n && d2 < n, "transpose dimension out of range");
  // Starts from the identity and swaps two entries; only the first n are passed on. For rank 3
  // with d1 = 1 and d2 = 2 that is {0, 2, 1}.
  std::array<std::size_t, 4> p{0, 1, 2, 3};
  std::swap(p[d1], p[d2]);
  return permute_copy(arena, in, std::span<const std::size_t>(p.data(), n));
}

namespace {

Shape padded_shape(const Shape& s, const PadCounts& c) {
  check_ndim(s.ndim);
  std::array<std::size_t, 4> dims = s.dims;
  std::size_t ndim = s.ndim;
  // Padding rows onto a rank 1 tensor makes it a matrix, so the rank rises to 2: (5) with one row
  // before it becomes (2, 5). Higher ranks stay as they are.
  if ((c.before_second_last | c.after_second_last) != 0) ndim = std::max<std::size_t>(ndim, 2);
  dims[3] += c.before_last + c.after_last;
  dims[2] += c.before_second_last + c.after_second_last;
  return standard_of(dims, ndim);
}

}  // namespace

// Visits every output element and writes either the input value or fill, so out may start
// uninitialised. The dims check also ensures that i0 and i1 stay within the input, since only the
// last two dims grow.
void pad_into_tensor_with(const Tensor& in, const PadCounts& c, float fill, TensorMut& out) {
  const Shape& is = in.shape();
  const Shape want = padded_shape(is, c);
  check_same_dims(want, out.shape());
  const Shape& os = out.shape();
  const auto& d = is.dims;
  for (std::size_t i0 = 0; i0 < os.dims[0]; ++i0)
    for (std::size_t i1 = 0; i1 < os.dims[1]; ++i1)
      for (std::size_t i2 = 0; i2 < os.dims[2]; ++i2) {
        float* orow = out.data() + i0 * os.strides[0] + i1 * os.strides[1] + i2 * os.strides[2];
        const bool inside_row = i2 >= c.before_second_last && i2 < c.before_second_last + d[2];
        for (std::size_t i3 = 0; i3 < os.dims[3]; ++i3) {
          float v = fill;
          // Both lower bounds are tested before the subtractions below, which would wrap around in
          // unsigned arithmetic. With before_last = 2 and d[3] = 3, output columns 2, 3 and 4 read
          // input columns 0, 1 and 2.
          if (inside_row && i3 >= c.before_last && i3 < c.before_last + d[3]) {
            v = in.data()[i0 * is.strides[0] + i1 * is.strides[1] +
                          (i2 - c.before_second_last) * is.strides[2] +
                          (i3 - c.before_last) * is.strides[3]];
          }
          orow[i3 * os.strides[3]] = v;
        }
      }
}

TensorMut pad_copy(StackArena& arena, const Tensor& in, const PadCounts& c) {
  const Shape want = padded_shape(in.shape(), c);
  TensorMut out = TensorMut::temporary_uninit(arena, want.with_dim());
  const Shape& is = in.shape();
  if (!is.is_standard_layout()) {
    pad_into_tensor_with(in, c, 0.0f, out);
    return out;
  }
  // The row copies below write only the interior, so the border gets its zeros here.
  std::memset(out.data(), 0, want.numel() * sizeof(float));
  const auto& d = is.dims;
  const std::size_t ow = want.dims[3], oh = want.dims[2];
  for (std::size_t i0 = 0; i0 < d[0]; ++i0)
    for (std::size_t i1 = 0; i1 < d[1]; ++i1) {
      const float* src = in.data() + (i0 * d[1] + i1) * d[2] * d[3];
      float* dst = out.data() + (i0 * d[1] + i1) * oh * ow;
      for (std::size_t i2 = 0; i2 < d[2]; ++i2) {
        // For a 2 x 3 input with one row before and one column before, ow is 4, so input row 0
        // lands at 1 * 4 + 1 = 5 and row 1 at 9.
        std::memcpy(dst + (i2 + c.before_second_last) * ow + c.before_last, src + i2 * d[3],
                    d[3] * sizeof(float));
      }
    }
  return out;
}

TensorMut concat_into_temporary(StackArena& arena, const Tensor& a, const Tensor& b, int axis) {
  const Shape& as = a.shape();
  const Shape& bs = b.shape();
  QEL_CHECK(as.ndim == bs.ndim, "concatenated tensors must have the same rank");
  check_ndim(as.ndim);
  const std::size_t n = as.ndim;
  // Any negative axis selects the last dimension.
  const std::size_t ax = axis < 0 ? n - 1 : static_cast<std::size_t>(axis);
  QEL_CHECK(ax < n, "concatenation axis out of range");
  std::array<std::size_t, 4> dims{};
  for (std::size_t k = 0; k < n; ++k) {
    if (k != ax) QEL_CHECK(as.dim(k) == bs.dim(k), "concatenated tensors must agree off axis");
    dims[k] = k == ax ? as.dim(k) + bs.dim(k) : as.dim(k);
  }
  TensorMut out = TensorMut::temporary_uninit(arena, std::span<const std::size_t>(dims.data(), n));
  // Each outer block takes a's run along the axis, then b's.
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < ax; ++k) outer *= dims[k];
  for (std::size_t k = ax + 1; k < n; ++k) inner *= dims[k];
  // Lengths in floats of one contiguous run from each operand. Joining (2, 3) and (2, 1) on axis 1
  // gives outer = 2, ra = 3 and rb = 1, so b's values land at offsets 3 and 7.
  const std::size_t ra = as.dim(ax) * inner, rb = bs.dim(ax) * inner;
  // Strided operands are first laid out in row-major order inside the output's blocks.
  auto copy_part = [&](const Tensor& t, std::size_t run, std::size_t offset) {
    if (t.shape().is_standard_layout()) {
      for (std::size_t o = 0; o < outer; ++o) {
        std::memcpy(out.data() + o * (ra + rb) + offset, t.data() + o * run, run * sizeof(float));
      }
      return;
    }
    Shape dst = t.shape();
    // The output viewed with the operand's dims: the output's strides.
    const Shape os = out.shape();
    // Keeping the operand's dims limits the walk to its own part of the output, while the output's
    // strides step over the other operand's part.
    dst.strides = os.strides;
    // offset / inner is the start index along the axis: 0 for a, and a's length there for b.
    zip_strided(out.data() + offset / inner * os.stride(ax), dst, t.data(), t.shape(),
                [](float& x, float y) { x = y; });
  };
  copy_part(a, ra, 0);
  copy_part(b, rb, ra);
  return out;
}

// Multiplies one pair of matrices taken from the last two dims; leading dims are not walked.
// Strides are passed through, so transposed views need no copy, and gemm checks that the sizes
// agree.
void matmul(const Tensor& a, const Tensor& b, TensorMut& c) {
  const Shape& as = a.shape();
  const Shape& bs = b.shape();
  const Shape& cs = c.shape();
  QEL_CHECK(as.ndim >= 2 && bs.ndim >= 2 && cs.ndim >= 2, "matmul needs two-dimensional operands");
  auto view = [](const Shape& s, const float* p) {
    return MatrixView{p, s.dims[2], s.dims[3], static_cast<std::ptrdiff_t>(s.strides[2]),
                      static_cast<std::ptrdiff_t>(s.strides[3])};
  };
  const MatrixView va = view(as, a.data());
  const MatrixView vb = view(bs, b.data());
  const MatrixViewMut vc{c.data(), cs.dims[2], cs.dims[3],
                         static_cast<std::ptrdiff_t>(cs.strides[2]),
                         static_cast<std::ptrdiff_t>(cs.strides[3])};
  gemm(va, vb, vc);
}

}  // namespace qel::lattix
