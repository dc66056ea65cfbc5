// Tensor operations of the networks: activations, addition, data movement and matmul. Every
// operation takes strided inputs; standard-layout inputs take flat fast paths with the same
// results. New tensors are stack-arena temporaries.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/vector_clones.h"
#include "lattix/activation_kind.h"
#include "lattix/stack_arena.h"
#include "lattix/tensor.h"

namespace qel::lattix {

// e^x to about 2 ulp for x in [-87.3, 88] (see exp_arg), branch-free so that loops over it
// vectorise: x = n ln2 + r, |r| <= ln2 / 2, e^r from a degree-6 polynomial and 2^n written into
// the exponent bits.
QEL_VECTOR_INLINE float exp_approx(float x) {
  // Round to nearest by the 1.5 * 2^23 shift; |x log2 e| is far below 2^22, so the shifted
  // value's low mantissa bits are n itself. Reading n from the bits (not converting the float)
  // keeps a NaN argument defined; p carries the NaN.
  const float shifted = x * 1.44269504f + 12582912.0f;
  const float n = shifted - 12582912.0f;
  const std::int32_t whole = std::bit_cast<std::int32_t>(shifted) - 0x4B400000;
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  const auto bits = static_cast<std::uint32_t>(whole + 127) << 23;
  return p * std::bit_cast<float>(bits);
}
// The argument clamped to where e^x is a normal float. Vector loops clamp in a loop of their
// own: GCC keeps a clamp inside exp_approx's loop as branches and leaves the loop scalar.
QEL_VECTOR_INLINE float exp_arg(float x) { return std::min(std::max(x, -87.33654f), 88.0f); }

QEL_VECTOR_INLINE float sigmoid_approx(float x) { return 1.0f / (1.0f + exp_approx(exp_arg(-x))); }
// 1 - 2 / (e^2x + 1): exactly +-1 in the tails, absolute error ~1e-7 near 0.
QEL_VECTOR_INLINE float tanh_approx(float x) {
  return 1.0f - 2.0f / (exp_approx(exp_arg(2.0f * x)) + 1.0f);
}

// p[i] = out(p[i], e^arg(p[i])) over blocks small enough for a local buffer: the scalar forms
// above, element by element.
template <class Arg, class Out>
QEL_VECTOR_INLINE void map_with_exp(float* p, std::size_t n, Arg arg, Out out) {
  constexpr std::size_t kBlock = 64;
  float e[kBlock];
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t m = std::min(kBlock, n - i0);
    float* q = p + i0;
    for (std::size_t i = 0; i < m; ++i) e[i] = exp_arg(arg(q[i]));
    for (std::size_t i = 0; i < m; ++i) q[i] = out(q[i], exp_approx(e[i]));
  }
}

// The textual name of an activation ("ReLU", "LeakyReLU", ...).
const char* activation_name(Activation a);
// Whether a serialised index names an activation.
bool activation_index_valid(std::uint32_t index);

// One element through the activation, in single precision.
float activate(Activation a, float x);

// The activation over n contiguous floats in place.
void activate_row(Activation a, float* p, std::size_t n);

void apply_activation(TensorMut& t, Activation a);
void relu(TensorMut& t);
void leaky_relu(TensorMut& t);
void sigmoid(TensorMut& t);
void silu(TensorMut& t);
void tanh(TensorMut& t);

// dst[i] += src[i]; both of the same shape (flat over the shorter run when both are standard).
void add(TensorMut& dst, const Tensor& src);
// Element by element through both tensors' strides; the dims must agree.
void copy_from_tensor(TensorMut& dst, const Tensor& src);

// The permuted view of a shape: out.dims[k] = in.dims[p[k]], strides likewise.
Shape permuted_shape(const Shape& s, std::span<const std::size_t> p);
// out[i0, ...] = in[j] with j[p[k]] = i_k, into a new standard-layout temporary.
TensorMut permute_copy(StackArena& arena, const Tensor& in, std::span<const std::size_t> p);
inline TensorMut permute_copy(StackArena& arena, const Tensor& in,
                              std::initializer_list<std::size_t> p) {
  return permute_copy(arena, in, std::span<const std::size_t>(p.begin(), p.size()));
}
// The same into a given tensor whose dims are the permuted dims.
void permute_copy_into_output(const Tensor& in, std::span<const std::size_t> p, TensorMut& out);
// The kernel: writes the permuted elements of in (standard dims of out) in row-major order.
void permute_into_tensor(const float* in, const Shape& in_shape, std::span<const std::size_t> p,
                         float* out);

// d1 and d2 swapped; equal dims stop with "dim1 and dim2 must be different".
TensorMut transpose_copy(StackArena& arena, const Tensor& in, std::size_t d1, std::size_t d2);

// Counts: before and after the last dimension, then before and after the second-to-last.
struct PadCounts {
  std::size_t before_last = 0;
  std::size_t after_last = 0;
  std::size_t before_second_last = 0;
  std::size_t after_second_last = 0;
};
// Zero border, input inside; leading dimensions unchanged.
TensorMut pad_copy(StackArena& arena, const Tensor& in, const PadCounts& counts);
// Pads into a given output of the padded dims with the given fill value.
void pad_into_tensor_with(const Tensor& in, const PadCounts& counts, float fill, TensorMut& out);

// a and b joined along axis (negative: the last one); all other dims must agree.
TensorMut concat_into_temporary(StackArena& arena, const Tensor& a, const Tensor& b, int axis);

// C = A * B over the two leading active dimensions of each operand, overwriting C.
void matmul(const Tensor& a, const Tensor& b, TensorMut& c);

}  // namespace qel::lattix
