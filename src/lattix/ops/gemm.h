// The one single-precision matrix multiply of the networks.
#pragma once

#include <cstddef>

namespace qel::lattix {

// A strided m x n matrix view: element (i, j) at data[i * row_stride + j * col_stride].
struct MatrixView {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
};

struct MatrixViewMut {
  float* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
};

// C = A * B, overwriting C (its previous contents are ignored). Runs on the calling thread,
// allocates nothing and keeps no state, so any number of threads may call it at once.
void gemm(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c);

}  // namespace qel::lattix
