#include "lattix/ops/gemm.h"

// Eigen stays single-threaded and never touches global state without OpenMP; the blocking
// buffers of its products live on the stack up to this size, so the audio path does not
// allocate for the shapes the networks use.
#define EIGEN_DONT_PARALLELIZE
#define EIGEN_STACK_ALLOCATION_LIMIT (512 * 1024)
#include <Eigen/Core>

#include "common/failure.h"

namespace qel::lattix {
namespace {

using Eigen::Dynamic;
using Eigen::Map;
using Eigen::OuterStride;
using Eigen::Stride;
using Eigen::Unaligned;

template <int Order>
using Mat = Eigen::Matrix<float, Dynamic, Dynamic, Order>;

enum class Layout { RowMajor, ColMajor, Strided };

template <class V>
Layout layout_of(const V& v) {
  const auto rows = static_cast<std::ptrdiff_t>(v.rows);
  const auto cols = static_cast<std::ptrdiff_t>(v.cols);
  if ((v.col_stride == 1 || cols <= 1) && (rows <= 1 || v.row_stride >= cols)) {
    return Layout::RowMajor;
  }
  if ((v.row_stride == 1 || rows <= 1) && (cols <= 1 || v.col_stride >= rows)) {
    return Layout::ColMajor;
  }
  return Layout::Strided;
}

// Maps a view as an Eigen matrix of the given layout; unit inner strides let Eigen pick its
// contiguous kernels.
template <Layout L, class Ptr>
auto map_view(Ptr data, std::size_t rows, std::size_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs) {
  using Scalar = std::remove_pointer_t<Ptr>;
  if constexpr (L == Layout::RowMajor) {
    using M = std::conditional_t<std::is_const_v<Scalar>, const Mat<Eigen::RowMajor>,
                                 Mat<Eigen::RowMajor>>;
    const auto outer = rows <= 1 ? static_cast<std::ptrdiff_t>(cols) : rs;
    return Map<M, Unaligned, OuterStride<>>(data, rows, cols, OuterStride<>(outer));
  } else if constexpr (L == Layout::ColMajor) {
    using M = std::conditional_t<std::is_const_v<Scalar>, const Mat<Eigen::ColMajor>,
                                 Mat<Eigen::ColMajor>>;
    const auto outer = cols <= 1 ? static_cast<std::ptrdiff_t>(rows) : cs;
    return Map<M, Unaligned, OuterStride<>>(data, rows, cols, OuterStride<>(outer));
  } else {
    using M = std::conditional_t<std::is_const_v<Scalar>, const Mat<Eigen::ColMajor>,
                                 Mat<Eigen::ColMajor>>;
    return Map<M, Unaligned, Stride<Dynamic, Dynamic>>(data, rows, cols,
                                                       Stride<Dynamic, Dynamic>(cs, rs));
  }
}

template <Layout LA, Layout LB, Layout LC>
void run(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c) {
  auto ma = map_view<LA>(a.data, a.rows, a.cols, a.row_stride, a.col_stride);
  auto mb = map_view<LB>(b.data, b.rows, b.cols, b.row_stride, b.col_stride);
  auto mc = map_view<LC>(c.data, c.rows, c.cols, c.row_stride, c.col_stride);
  if (c.rows == 1) {
    // One row: a vector-matrix product, which Eigen runs as a matrix-vector kernel.
    mc.row(0).noalias() = ma.row(0) * mb;
  } else if (c.cols == 1) {
    mc.col(0).noalias() = ma * mb.col(0);
  } else {
    mc.noalias() = ma * mb;
  }
}

template <Layout LA, Layout LB>
void dispatch_c(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c) {
  switch (layout_of(c)) {
    case Layout::RowMajor:
      return run<LA, LB, Layout::RowMajor>(a, b, c);
    case Layout::ColMajor:
      return run<LA, LB, Layout::ColMajor>(a, b, c);
    case Layout::Strided:
      return run<LA, LB, Layout::Strided>(a, b, c);
  }
}

template <Layout LA>
void dispatch_b(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c) {
  switch (layout_of(b)) {
    case Layout::RowMajor:
      return dispatch_c<LA, Layout::RowMajor>(a, b, c);
    case Layout::ColMajor:
      return dispatch_c<LA, Layout::ColMajor>(a, b, c);
    case Layout::Strided:
      return dispatch_c<LA, Layout::Strided>(a, b, c);
  }
}

}  // namespace

void gemm(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c) {
  QEL_CHECK(a.cols == b.rows && a.rows == c.rows && b.cols == c.cols,
            "matmul operands do not agree");
  if (c.rows == 0 || c.cols == 0) return;
  if (a.cols == 0) {
    for (std::size_t i = 0; i < c.rows; ++i) {
      for (std::size_t j = 0; j < c.cols; ++j) c.data[i * c.row_stride + j * c.col_stride] = 0.0f;
    }
    return;
  }
  switch (layout_of(a)) {
    case Layout::RowMajor:
      return dispatch_b<Layout::RowMajor>(a, b, c);
    case Layout::ColMajor:
      return dispatch_b<Layout::ColMajor>(a, b, c);
    case Layout::Strided:
      return dispatch_b<Layout::Strided>(a, b, c);
  }
}

}  // namespace qel::lattix
