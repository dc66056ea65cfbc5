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

Kernel pick() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &avx2::gemm;
#endif
  return &generic::gemm;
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
