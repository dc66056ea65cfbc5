// Shapes: up to four dimensions, right-aligned, with element strides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

namespace qel::lattix {

inline constexpr std::size_t kMaxDims = 4;

// Open end of a view range: up to the end of the dimension.
inline constexpr std::int64_t kToEnd = std::numeric_limits<std::int64_t>::max();

// One dimension of a view: [start, end). Negative values count from the end of the dimension.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = kToEnd;
};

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
  // Active dimension i (0 is the outermost active one).
  std::size_t dim(std::size_t i) const { return dims[4 - ndim + i]; }
  std::size_t stride(std::size_t i) const { return strides[4 - ndim + i]; }
  // The element count; a product that does not fit is an internal error, never a wrapped count.
  std::size_t numel() const;
  bool is_standard_layout() const;
  // Offset one past the furthest element reachable through the strides (0 when empty).
  std::size_t span_len() const;

  // In-place rewrites; all assume standard layout and leave the result in standard layout.

  // Four target dims, at most one of them -1 (inferred). The element count must be preserved.
  void reshape_infer(std::int64_t d0, std::int64_t d1, std::int64_t d2, std::int64_t d3);
  // Merges active dims [start, end) into one.
  void flatten_range(std::size_t start, std::size_t end);
  // Merges active dims start .. ndim-1 into one.
  void flatten_from(std::size_t start) { flatten_range(start, ndim); }
  // Inserts a dimension of size 1 before active dim index (index == ndim appends).
  void unsqueeze(std::size_t index);

  bool operator==(const Shape&) const = default;
};

// A view of a parent: its shape (parent strides, range lengths as dims), the element offset of
// its first element and the exclusive end offset of the elements it reaches.
struct ViewInfo {
  Shape shape;
  std::size_t offset = 0;
  std::size_t end_offset = 0;
};

// One range per active dimension of the parent (dims and strides are its active entries).
ViewInfo calculate_view_info(std::span<const Range> ranges, std::span<const std::size_t> dims,
                             std::span<const std::size_t> strides);
inline ViewInfo calculate_view_info(std::span<const Range> ranges, const Shape& parent) {
  return calculate_view_info(ranges, parent.with_dim(), parent.active_strides());
}

}  // namespace qel::lattix
