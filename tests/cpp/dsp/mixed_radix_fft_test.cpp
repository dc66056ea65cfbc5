#include "dsp/mixed_radix_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

#include "common/aligned_buffer.h"
#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<double>>& x, int sign) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      const double phi =
          sign * 2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      acc += x[t] * std::complex<double>(std::cos(phi), std::sin(phi));
    }
    out[k] = acc;
  }
  return out;
}

// Every radix alone and mixed, repeated radices (several passes of one kind, both loop orders),
// and prime factors above 13 through the chirp-z transform, in both directions.
TEST(ComplexFftPlan, MatchesDoublePrecisionDftBothDirections) {
  for (std::size_t n :
       {1u,  2u,  3u,   4u,   5u,   7u,   8u,   11u,  13u,  16u,   17u,   26u,   27u,  49u,
        60u, 77u, 125u, 143u, 169u, 210u, 256u, 441u, 480u, 1001u, 1411u, 1920u, 2048u}) {
    ComplexFftPlan plan(n);
    ASSERT_EQ(plan.size(), n);
    const std::vector<float> a = testing::random_signal(n, 3 + static_cast<std::uint32_t>(n));
    const std::vector<float> b = testing::random_signal(n, 1000 + static_cast<std::uint32_t>(n));
    std::vector<std::complex<double>> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = {a[i], b[i]};
    AlignedBuffer<float> work(plan.work_size());
    for (int sign : {-1, 1}) {
      std::vector<float> re(a), im(b);
      // The inverse is the forward transform of the swapped parts.
      if (sign < 0) {
        plan.execute(re.data(), im.data(), work.data());
      } else {
        plan.execute(im.data(), re.data(), work.data());
      }
      const auto expected = naive_dft(x, sign);
      double peak = 1.0, worst = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        peak = std::max(peak, std::abs(expected[k]));
        worst = std::max(worst, std::abs(std::complex<double>(re[k], im[k]) - expected[k]));
      }
      EXPECT_LT(worst, 2e-6 * peak) << "n=" << n << " sign=" << sign;
    }
  }
}

// Which lengths go through the chirp-z transform: the host frames with a prime factor above 13
// in the complex length (N / 2 for even N, N for odd).
TEST(MixedRadixRealFft, ChirpOnlyForPrimeFactorsAbove13) {
  struct Case {
    std::size_t n;
    bool chirp;
  };
  const Case cases[] = {{1, false},    {15, false},   {16, false},  {17, true},
                        {34, true},    {220, false},  {352, false}, {441, false},
                        {705, true},   {882, false},  {1411, true}, {2822, true},
                        {3528, false}, {3840, false}, {5644, true}, {2 * 169, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(MixedRadixRealFft(c.n).uses_chirp(), c.chirp) << c.n;
    EXPECT_EQ(MixedRadixRealFft::direct_length(c.n), !c.chirp) << c.n;
  }
}

// A plan is shared read-only: threads running it at once on their own arrays get exactly the
// single-threaded result.
TEST(ComplexFftPlan, ConstPlanSharedByThreads) {
  for (std::size_t n : {480u, 1411u}) {
    const ComplexFftPlan plan(n);
    const std::vector<float> a = testing::random_signal(n, 11);
    std::vector<float> want_re(a), want_im(n, 0.0f);
    {
      AlignedBuffer<float> work(plan.work_size());
      plan.execute(want_re.data(), want_im.data(), work.data());
    }
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) {
      threads.emplace_back([&plan, &a, &g, n] {
        AlignedBuffer<float> work(plan.work_size());
        std::vector<float> re, im;
        for (int round = 0; round < 50; ++round) {
          re = a;
          im.assign(n, 0.0f);
          plan.execute(re.data(), im.data(), work.data());
        }
        g = re;
        g.insert(g.end(), im.begin(), im.end());
      });
    }
    for (auto& t : threads) t.join();
    std::vector<float> want(want_re);
    want.insert(want.end(), want_im.begin(), want_im.end());
    for (const auto& g : got) EXPECT_EQ(g, want) << n;
  }
}

}  // namespace
}  // namespace qel::dsp
