// Construction of layers from borrowed parameter records: what can be wrong with a record is
// found here, once, so that forward passes never meet a malformed weight.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "lattix/tensor.h"

namespace qel::lattix {

// Why a layer or network could not be built from its records (a model-file problem).
struct BuildError {
  std::string message;
};

template <class T>
using BuildResult = Result<T, BuildError>;
using BuildStatus = Status<BuildError>;

inline Err<BuildError> build_error(std::string message) {
  return Err<BuildError>{BuildError{std::move(message)}};
}

// The tensor has exactly these active dims and every element it addresses lies in its data.
BuildStatus expect_dims(const Tensor& t, std::initializer_list<std::size_t> dims, const char* what);
BuildStatus expect_dims_opt(const std::optional<Tensor>& t, std::initializer_list<std::size_t> dims,
                            const char* what);

// Shared by the network constructors: moves a built layer into its slot, or passes the build
// error on.
template <class T>
BuildStatus assign_built(std::optional<T>& slot, BuildResult<T> r) {
  if (!r.ok()) return make_err(std::move(r.error()));
  slot = std::move(r.value());
  return {};
}
template <class T>
BuildStatus append_built(std::vector<T>& v, BuildResult<T> r) {
  if (!r.ok()) return make_err(std::move(r.error()));
  v.push_back(std::move(r.value()));
  return {};
}

#define QEL_TRY_BUILD(expr)                \
  do {                                     \
    if (auto _st = (expr); !_st.ok()) {    \
      return ::qel::make_err(_st.error()); \
    }                                      \
  } while (0)

}  // namespace qel::lattix
