/*
 * Passes the tensors of whichever payload a network holds to a callback, and checks with
 * overflow-aware arithmetic that a strided view stays inside its buffer.
 */
#include "qelmodel/network.h"

#include "qelmodel/network_layout.h"

namespace qel::model {

void for_each_tensor(const ModelNetwork& network,
                     const std::function<void(const lattix::Tensor&)>& fn) {
  network.visit([&](const auto& payload) { for_each_record_tensor(payload, fn); });
}

bool tensor_view_in_bounds(const lattix::Tensor& t) {
  const auto& shape = t.shape();
  if (shape.ndim < 1 || shape.ndim > 4) return false;
  const auto dims = shape.with_dim();
  const auto strides = shape.active_strides();
  std::size_t last = 0;  // offset of the furthest addressable element
  // Zero dims must be ruled out before the next loop, where dims[i] - 1 would wrap.
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 0) return true;  // addresses nothing
  }
  // Dims 2, 3 with strides 3, 1 put the last element at 3 + 2 = 5, so len must be at least 6.
  for (std::size_t i = 0; i < dims.size(); ++i) {
    std::size_t step = 0;
    if (__builtin_mul_overflow(dims[i] - 1, strides[i], &step)) return false;
    if (__builtin_add_overflow(last, step, &last)) return false;
  }
  return last < t.len();
}

}  // namespace qel::model
