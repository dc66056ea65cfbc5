#include "lattix/shape.h"

#include "common/failure.h"

namespace qel::lattix {
namespace {

constexpr const char* kBadNdim = "ndim must be between 1 and 4";
constexpr const char* kBadReshape = "Invalid reshape input";
constexpr const char* kViewOutOfBounds = "View range out of bounds";

std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  QEL_CHECK(!__builtin_mul_overflow(a, b, &r), "Tensor has too many elements");
  return r;
}

// Offsets of a view: a sum or product that wraps would place it anywhere, so it is refused.
std::size_t view_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  QEL_CHECK(!__builtin_mul_overflow(a, b, &r), kViewOutOfBounds);
  return r;
}

std::size_t view_add(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  QEL_CHECK(!__builtin_add_overflow(a, b, &r), kViewOutOfBounds);
  return r;
}

void check_ndim(std::size_t ndim) { QEL_CHECK(ndim >= 1 && ndim <= kMaxDims, kBadNdim); }

// Fills strides for standard layout; leading inactive strides end up equal to the element count.
void set_standard_strides(Shape& s) {
  // Works outwards from the innermost dimension: active dims {3, 4} are stored as {1, 1, 3, 4} and
  // get strides {12, 12, 4, 1}. A zero dim makes the strides outside it 0.
  s.strides[3] = 1;
  for (int i = 2; i >= 0; --i) {
    s.strides[i] = checked_mul(s.strides[i + 1], s.dims[i + 1]);
  }
}

}  // namespace

Shape Shape::standard(std::span<const std::size_t> active_dims) {
  check_ndim(active_dims.size());
  Shape s;
  s.ndim = active_dims.size();
  for (std::size_t i = 0; i < s.ndim; ++i) s.dims[4 - s.ndim + i] = active_dims[i];
  // The strides multiply only dims 1 to 3, so an outermost dim that makes the count overflow is
  // first noticed by numel.
  set_standard_strides(s);
  (void)s.numel();  // refuses a count that does not fit before anything is allocated for it
  return s;
}

std::size_t Shape::numel() const {
  // The outer and inner pairs are multiplied first, so a pair that overflows is refused even if a
  // zero in the other pair would make the count 0.
  return checked_mul(checked_mul(dims[0], dims[1]), checked_mul(dims[2], dims[3]));
}

bool Shape::is_standard_layout() const {
  if (strides[3] != 1) return false;
  for (int i = 2; i >= 0; --i) {
    std::size_t next = 0;
    // The stride of a size-1 dimension must match too, although it never moves the position; such
    // a shape counts as strided.
    if (__builtin_mul_overflow(strides[i + 1], dims[i + 1], &next) || strides[i] != next) {
      return false;
    }
  }
  return true;
}

std::size_t Shape::span_len() const {
  std::size_t last = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (dims[i] == 0) return 0;
    std::size_t step = 0;
    if (__builtin_mul_overflow(dims[i] - 1, strides[i], &step) ||
        __builtin_add_overflow(last, step, &last)) {
      return static_cast<std::size_t>(-1);
    }
  }
  // Saturates rather than wrapping to 0, which would pass for an empty shape.
  return last == static_cast<std::size_t>(-1) ? last : last + 1;
}

void Shape::reshape_infer(std::int64_t d0, std::int64_t d1, std::int64_t d2, std::int64_t d3) {
  check_ndim(ndim);
  const std::array<std::int64_t, 4> targets{d0, d1, d2, d3};
  int wildcard = -1;
  std::size_t others = 1;
  for (int i = 0; i < 4; ++i) {
    if (targets[i] < 0) {
      QEL_CHECK(targets[i] == -1, kBadReshape);
      QEL_CHECK(wildcard < 0, "Cannot have multiple wildcards in reshape");
      wildcard = i;
    } else {
      others = checked_mul(others, static_cast<std::size_t>(targets[i]));
    }
  }
  const std::size_t total = numel();
  std::array<std::size_t, 4> out{};
  // A -1 becomes the largest size_t here and is replaced below: 24 elements with targets {2, -1,
  // 3, 1} have others = 6, so the wildcard becomes 4.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::size_t>(targets[i]);
  if (wildcard >= 0) {
    // A zero or non-dividing remainder cannot be inferred.
    QEL_CHECK(others != 0 && total % others == 0, kBadReshape);
    out[wildcard] = total / others;
  } else {
    // Targets are taken as given, but never more elements than there are: views would then
    // run past their data.
    QEL_CHECK(others <= total, kBadReshape);
  }
  ndim = 4;
  dims = out;
  // The old strides are not consulted, so a strided shape must be copied to standard layout before
  // it comes here.
  set_standard_strides(*this);
}

void Shape::flatten_range(std::size_t start, std::size_t end) {
  check_ndim(ndim);
  // Dims {2, 3, 4, 5} with the range [1, 3) become {2, 12, 5}. An empty range is refused, since it
  // would insert a 1 instead of merging.
  QEL_CHECK(start < end && end <= ndim, "Invalid flatten range");
  const auto active = with_dim();
  std::array<std::size_t, 4> merged{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < start; ++i) merged[n++] = active[i];
  std::size_t prod = 1;
  for (std::size_t i = start; i < end; ++i) prod = checked_mul(prod, active[i]);
  merged[n++] = prod;
  for (std::size_t i = end; i < ndim; ++i) merged[n++] = active[i];
  *this = standard(std::span<const std::size_t>(merged.data(), n));
}

void Shape::unsqueeze(std::size_t index) {
  check_ndim(ndim);
  // Refuses a shape that already has four active dims; a fifth entry would be written past the end
  // of grown.
  check_ndim(ndim + 1);
  QEL_CHECK(index <= ndim, "Invalid unsqueeze index");
  const auto active = with_dim();
  std::array<std::size_t, 4> grown{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < index; ++i) grown[n++] = active[i];
  grown[n++] = 1;
  for (std::size_t i = index; i < ndim; ++i) grown[n++] = active[i];
  *this = standard(std::span<const std::size_t>(grown.data(), n));
}

ViewInfo calculate_view_info(std::span<const Range> ranges, std::span<const std::size_t> dims,
                             std::span<const std::size_t> strides) {
  const std::size_t n = ranges.size();
  check_ndim(n);
  QEL_CHECK(dims.size() == n && strides.size() == n, "View ranges do not match the dimensions");
  ViewInfo info;
  Shape& s = info.shape;
  s.ndim = n;
  std::size_t offset = 0;
  std::size_t reach = 0;
  bool empty = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Keeps the cast to a signed value lossless, so that negative bounds can be added to dim.
    QEL_CHECK(dims[i] <= static_cast<std::size_t>(kToEnd), kViewOutOfBounds);
    const auto dim = static_cast<std::int64_t>(dims[i]);
    const Range r = ranges[i];
    const std::int64_t start = r.start < 0 ? r.start + dim : r.start;
    // kToEnd is tested before the sign. For a dim of 6, the range [-2, kToEnd) becomes [4, 6).
    const std::int64_t end = r.end == kToEnd ? dim : (r.end < 0 ? r.end + dim : r.end);
    // Out-of-range bounds would place the view outside its parent.
    QEL_CHECK(start >= 0 && start <= end && end <= dim, kViewOutOfBounds);
    const auto len = static_cast<std::size_t>(end - start);
    s.dims[4 - n + i] = len;
    s.strides[4 - n + i] = strides[i];
    if (len == 0) {
      empty = true;
    } else {
      // Dims {5, 6} with strides {6, 1} and ranges [1, 3) and [4, 6) give offset 6 + 4 = 10 and
      // reach 6 + 1 = 7, hence end_offset 18. Empty ranges stay out of this, as len - 1 would
      // wrap.
      offset = view_add(offset, view_mul(static_cast<std::size_t>(start), strides[i]));
      reach = view_add(reach, view_mul(len - 1, strides[i]));
    }
  }
  // Leading inactive strides continue the outermost active one, as standard layout does.
  for (std::size_t i = 4 - n; i-- > 0;) s.strides[i] = view_mul(s.strides[i + 1], s.dims[i + 1]);
  if (empty) {
    // An empty view reaches nothing; anchor it at the parent's first element.
    info.offset = 0;
    info.end_offset = 0;
  } else {
    info.offset = offset;
    info.end_offset = view_add(view_add(offset, reach), 1);
  }
  return info;
}

}  // namespace qel::lattix
