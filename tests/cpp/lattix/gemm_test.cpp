// The matrix multiply of every instruction-set build against a scalar loop, over layouts the
// networks produce: contiguous, transposed views, row-strided slices, single rows and columns.
#include "lattix/ops/gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qel::lattix {
namespace generic {
// The signature must stay convertible to Kernel below, or the table of builds does not compile.
void gemm(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c);
}
#if defined(__x86_64__)
namespace avx2 {
void gemm(const MatrixView& a, const MatrixView& b, const MatrixViewMut& c);
}
#endif

namespace {

// With col_major the elements of a column are adjacent, which is how a transposed view looks to
// the kernel.
struct Layout {
  bool col_major;
  std::size_t pad;  // extra elements between rows (or columns)
};

// a is m x k, b is k x n and the result c is m x n, each with its own layout.
struct Case {
  std::size_t m, k, n;
  Layout a, b, c;
};

// A matrix in its own storage with the given layout.
struct Stored {
  std::vector<float> data;
  std::ptrdiff_t rs, cs;
  Stored(std::size_t rows, std::size_t cols, Layout l, std::mt19937& rng) {
    const std::size_t inner = l.col_major ? rows : cols, outer = l.col_major ? cols : rows;
    // Everything starts as NaN and only real elements are overwritten, so a kernel that reads
    // padding spoils its result. A 3 x 4 matrix with layout Cp gets (3 + 5) * 4 + 1 = 33 floats,
    // rs = 1 and cs = 8, which puts at(2, 3) at index 26.
    data.assign((inner + l.pad) * outer + 1, std::nanf(""));
    rs = l.col_major ? 1 : static_cast<std::ptrdiff_t>(inner + l.pad);
    cs = l.col_major ? static_cast<std::ptrdiff_t>(inner + l.pad) : 1;
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) at(i, j) = d(rng);
  }
  float& at(std::size_t i, std::size_t j) { return data[i * rs + j * cs]; }
};

using Kernel = void (*)(const MatrixView&, const MatrixView&, const MatrixViewMut&);

void check(Kernel kernel, const Case& t) {
  // Seeding from the sizes gives a case the same data on every run and for every kernel.
  std::mt19937 rng(static_cast<unsigned>(t.m * 131 + t.k * 17 + t.n));
  // c starts with random values too, so a kernel that adds to the target instead of overwriting it
  // fails.
  Stored a(t.m, t.k, t.a, rng), b(t.k, t.n, t.b, rng), c(t.m, t.n, t.c, rng);
  kernel({a.data.data(), t.m, t.k, a.rs, a.cs}, {b.data.data(), t.k, t.n, b.rs, b.cs},
         {c.data.data(), t.m, t.n, c.rs, c.cs});
  for (std::size_t i = 0; i < t.m; ++i)
    for (std::size_t j = 0; j < t.n; ++j) {
      double want = 0.0;
      for (std::size_t p = 0; p < t.k; ++p) want += double(a.at(i, p)) * double(b.at(p, j));
      // The allowance grows with the square root of k: 0.0002 for k = 1 and 0.0017 for k = 256.
      ASSERT_NEAR(c.at(i, j), want, 1e-4 * (1.0 + std::sqrt(double(t.k))))
          << t.m << "x" << t.k << "x" << t.n << " at " << i << "," << j;
    }
}

TEST(Gemm, EveryBuildMatchesTheScalarLoop) {
  const Layout R{false, 0}, C{true, 0}, Rp{false, 3}, Cp{true, 5};
  const Case cases[] = {
      {1, 256, 96, R, C, R},   {1, 37, 11, R, R, R},  {7, 1, 5, R, C, R},
      {1, 64, 120, Rp, Cp, R}, {64, 18, 96, R, R, R}, {13, 29, 7, C, R, C},
      {64, 192, 16, R, R, Rp}, {5, 9, 1, R, C, C},    {3, 4, 5, Cp, Rp, Cp},
      {33, 65, 17, R, C, Rp},
  };
  std::vector<std::pair<const char*, Kernel>> kernels = {{"generic", &generic::gemm}};
#if defined(__x86_64__)
  // Checked at run time, because calling this build on a processor without either feature would
  // hit an illegal instruction.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    kernels.emplace_back("avx2", &avx2::gemm);
  }
#endif
  for (const auto& [name, kernel] : kernels) {
    SCOPED_TRACE(name);
    for (const Case& t : cases) check(kernel, t);
  }
}

}  // namespace
}  // namespace qel::lattix
