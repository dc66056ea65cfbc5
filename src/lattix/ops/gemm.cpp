#include "lattix/ops/gemm.h"

#include "common/failure.h"

namespace qel::lattix {

namespace generic {
void gemm(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c);
}
#if defined(__x86_64__)
namespace avx2 {
void gemm(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c);
}
#endif

namespace {

using Kernel = void (*)(const MatrixView&, const MatrixView&, const MatrixViewMut&);

Kernel choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &avx2::gemm;
#endif
  return &generic::gemm;
}

// One small product up front: Eigen reads the cache sizes into function statics on its first
// product, which then never happens on an audio thread.
Kernel pick() {
  const Kernel k = choose();
  // Large enough for Eigen's blocked product path (small ones are evaluated coefficient-wise).
  constexpr std::size_t n = 32;
  static float a[n * n], b[n * n], c[n * n];
  const auto s = static_cast<std::ptrdiff_t>(n);
  k({a, n, n, s, 1}, {b, n, n, s, 1}, {c, n, n, s, 1});
  return k;
}

// Chosen while the library loads, so no call ever waits on a first-use guard.
const Kernel g_kernel = pick();

}  // namespace

void gemm(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c) {
  QEL_CHECK(a.cols == b.rows && a.rows == c.rows && b.cols == c.cols,
            "matmul operands do not agree");
  g_kernel(a, b, c);
}

}  // namespace qel::lattix
