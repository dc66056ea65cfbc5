/*
 * Compares a tensor's active dims, data pointer and strided extent with what a layer expects, and
 * returns the first mismatch as an error message that begins with the tensor's name.
 */
#include "lattix/layers/build.h"

namespace qel::lattix {

namespace {

std::string dims_text(std::span<const std::size_t> d) {
  std::string s = "(";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(d[i]);
  }
  return s + ")";
}

}  // namespace

BuildStatus expect_dims(const Tensor& t, std::initializer_list<std::size_t> dims,
                        const char* what) {
  const Shape& s = t.shape();
  const std::span<const std::size_t> want(dims.begin(), dims.size());
  bool same = s.ndim == dims.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) same = s.dim(i) == want[i];
  if (!same) {
    return build_error(std::string(what) + " has shape " + dims_text(s.with_dim()) + ", expected " +
                       dims_text(want));
  }
  // A null pointer is accepted for a tensor with no elements, since there is nothing to read
  // through it.
  if (t.data() == nullptr && s.numel() != 0) return build_error(std::string(what) + " has no data");
  if (s.span_len() > t.len()) {
    return build_error(std::string(what) + " addresses elements outside its data");
  }
  return {};
}

BuildStatus expect_dims_opt(const std::optional<Tensor>& t, std::initializer_list<std::size_t> dims,
                            const char* what) {
  // An absent optional tensor passes; a present one must meet the same checks.
  if (!t) return {};
  return expect_dims(*t, dims, what);
}

}  // namespace qel::lattix
