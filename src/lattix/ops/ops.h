// Tensor operations of the networks: activations, addition, data movement and matmul. Every
// operation takes strided inputs; standard-layout inputs take flat fast paths with the same
// results. New tensors are stack-arena temporaries.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "lattix/activation_kind.h"
#include "lattix/stack_arena.h"
#include "lattix/tensor.h"

namespace qel::lattix {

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
