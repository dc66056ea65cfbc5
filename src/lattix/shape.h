// Shapes: up to four dimensions, right-aligned, with element strides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace qel::lattix {

struct Shape {
  std::size_t ndim = 1;
  // Active entries are the last ndim ones; leading inactive dims hold 1.
  std::array<std::size_t, 4> dims{1, 1, 1, 1};
  std::array<std::size_t, 4> strides{1, 1, 1, 1};

  // Standard (contiguous, row-major) layout for 1 to 4 dimensions.
  static Shape standard(std::span<const std::size_t> active_dims);
  static Shape standard(std::initializer_list<std::size_t> active_dims) {
    return standard(std::span<const std::size_t>(active_dims.begin(), active_dims.size()));
  }

  // The ndim active dimensions and strides.
  std::span<const std::size_t> with_dim() const { return {dims.data() + 4 - ndim, ndim}; }
  std::span<const std::size_t> active_strides() const { return {strides.data() + 4 - ndim, ndim}; }
  std::size_t numel() const { return dims[0] * dims[1] * dims[2] * dims[3]; }
  bool is_standard_layout() const;

  bool operator==(const Shape&) const = default;
};

}  // namespace qel::lattix
