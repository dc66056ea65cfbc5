/*
 * Compares RealFft with a directly summed double-precision DFT, then checks that forward followed
 * by inverse returns the input times N. The same object is driven with aligned, misaligned and
 * overlapping arrays, since each may be handled differently but must give the same answer. Further
 * tests fix which imaginary parts the inverse ignores, which array lengths are refused and what
 * happens to a transform that was moved from. Inputs are seeded random signals, so failures
 * repeat.
 */
#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "common/aligned_buffer.h"
#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

class RealFftLength : public ::testing::TestWithParam<std::size_t> {};

// Aligned arrays take the direct path; an offset of one element takes the copying path.
TEST_P(RealFftLength, ForwardMatchesNaiveDftAlignedAndMisaligned) {
  const std::size_t n = GetParam();
  RealFft fft(n);
  ASSERT_EQ(fft.size(), n);
  ASSERT_EQ(fft.bins(), n / 2 + 1);
  const std::vector<float> x = testing::random_signal(n, 17 + static_cast<std::uint32_t>(n));
  const auto expected = testing::naive_rdft(std::vector<double>(x.begin(), x.end()));
  // Rounding error follows the largest bin rather than each bin's own size, so the tolerance is
  // relative to the peak; starting at 1 keeps it from vanishing for tiny spectra.
  double peak = 1.0;
  for (const auto& v : expected) peak = std::max(peak, std::abs(v));

  for (std::size_t offset : {0u, 1u}) {
    // The spare element leaves room for n samples when the data starts at offset 1.
    AlignedBuffer<float> in(n + 1);
    AlignedBuffer<std::complex<float>> out(fft.bins() + 1);
    std::copy(x.begin(), x.end(), in.data() + offset);
    fft.forward({in.data() + offset, n}, {out.data() + offset, fft.bins()});
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      EXPECT_NEAR(out[offset + k].real(), expected[k].real(), 1e-5 * peak) << "k=" << k;
      EXPECT_NEAR(out[offset + k].imag(), expected[k].imag(), 1e-5 * peak) << "k=" << k;
    }
    // The input survives the forward transform.
    EXPECT_TRUE(std::equal(x.begin(), x.end(), in.data() + offset));
  }
}

// Unnormalised round trip: inverse(forward(x)) = N x, odd lengths included (their last bin
// carries a genuine imaginary part).
TEST_P(RealFftLength, InverseOfForwardIsNTimesInput) {
  const std::size_t n = GetParam();
  RealFft fft(n);
  const std::vector<float> x = testing::random_signal(n, 5);
  AlignedBuffer<float> in(n);
  std::copy(x.begin(), x.end(), in.begin());
  AlignedBuffer<std::complex<float>> spec(fft.bins());
  fft.forward({in.data(), n}, {spec.data(), fft.bins()});
  // The spectrum is used for three inverses, so a plain inverse that altered it would spoil the
  // later ones.
  const std::vector<std::complex<float>> saved(spec.begin(), spec.end());

  AlignedBuffer<float> out(n + 1);
  for (std::size_t offset : {0u, 1u}) {
    fft.inverse({spec.data(), fft.bins()}, {out.data() + offset, n});
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), spec.begin())) << "input was altered";
    for (std::size_t i = 0; i < n; ++i) {
      // Results are N times the input, so the tolerance grows with N and amounts to 1e-5 per
      // original sample.
      EXPECT_NEAR(out[offset + i], static_cast<float>(n) * x[i], 1e-5f * static_cast<float>(n))
          << i;
    }
  }
  // Comes last because it may overwrite spec, which is not read afterwards.
  fft.inverse_destroying_input({spec.data(), fft.bins()}, {out.data(), n});
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(out[i], static_cast<float>(n) * x[i], 1e-5f * static_cast<float>(n)) << i;
  }
}

// Length 1 has a single bin, 17 and 1031 are prime, and the rest mix odd and even sizes.
INSTANTIATE_TEST_SUITE_P(Lengths, RealFftLength,
                         ::testing::Values(1, 2, 3, 5, 8, 17, 160, 161, 220, 320, 352, 441, 664,
                                           705, 734, 882, 960, 1031, 1411, 1764, 2205, 2822, 3840));

// The inverse takes the imaginary parts of bin 0 and of the Nyquist bin (even lengths) as zero;
// an odd length's last bin keeps its imaginary part.
TEST(RealFftInverse, ImaginaryPartsOfRealBinsAreIgnored) {
  for (std::size_t n : {16u, 882u, 960u, 1411u, 2822u}) {
    RealFft fft(n);
    const std::vector<float> x = testing::random_signal(n, 23);
    std::vector<std::complex<float>> spec(fft.bins());
    fft.forward(x, spec);
    std::vector<float> want(n), got(n);
    fft.inverse(spec, want);
    spec[0].imag(7.0f);
    // For n = 16 there are 9 bins and bin 8 is Nyquist. For n = 1411 the last bin, 705, has a
    // distinct conjugate partner, so it is left alone here and tested below.
    if (n % 2 == 0) spec[fft.bins() - 1].imag(-5.0f);
    fft.inverse(spec, got);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(got[i], want[i], 1e-5f * static_cast<float>(n)) << "n=" << n << " i=" << i;
    }
    if (n % 2 != 0) {
      // The bin also stands for its conjugate, so adding i shifts the output by a sine of
      // amplitude 2, not 1.
      spec[fft.bins() - 1] += std::complex<float>(0.0f, 1.0f);
      fft.inverse(spec, got);
      float moved = 0.0f;
      for (std::size_t i = 0; i < n; ++i) moved = std::max(moved, std::abs(got[i] - want[i]));
      EXPECT_GT(moved, 1.9f) << "n=" << n;  // 2 sin(2 pi k j / n) at its peak
    }
  }
}

// Both transforms may run in place: the spectrum written over the samples it came from, and back.
TEST(RealFftInPlace, ForwardAndInverseOverTheSameArray) {
  for (std::size_t n : {8u, 441u, 960u, 1411u, 2822u}) {
    RealFft fft(n);
    const std::vector<float> x = testing::random_signal(n, 29);
    std::vector<std::complex<float>> want(fft.bins());
    fft.forward(x, want);
    AlignedBuffer<std::complex<float>> buffer(fft.bins());
    // n / 2 + 1 complex values always hold at least n floats: 5 give 10 for n = 8, and 221 give
    // 442 for n = 441.
    float* samples = reinterpret_cast<float*>(buffer.data());
    std::copy(x.begin(), x.end(), samples);
    fft.forward({samples, n}, {buffer.data(), fft.bins()});
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      // Exact equality: sharing the array must not change the result at all.
      EXPECT_EQ(buffer[k], want[k]) << "n=" << n << " k=" << k;
    }
    fft.inverse({buffer.data(), fft.bins()}, {samples, n});
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(samples[i], static_cast<float>(n) * x[i], 1e-5f * static_cast<float>(n)) << i;
    }
  }
}

// Length 8 has 5 bins. Each call gets one wrong length, so the message identifies the argument
// that was refused.
TEST(RealFftErrors, WrongLengthsAreRefused) {
  RealFft fft(8);
  std::vector<float> x8(8), x7(7);
  std::vector<std::complex<float>> s5(5), s4(4);
  EXPECT_EQ(testing::fatal_message([&] { fft.forward(x7, s5); }), "input must be exactly fft_size");
  EXPECT_EQ(testing::fatal_message([&] { fft.forward(x8, s4); }),
            "output must be exactly freq_bins");
  EXPECT_EQ(testing::fatal_message([&] { fft.inverse(s4, x8); }),
            "input must be exactly freq_bins");
  EXPECT_EQ(testing::fatal_message([&] { fft.inverse(s5, x7); }),
            "output must be exactly fft_size");
  EXPECT_EQ(testing::fatal_message([] { RealFft bad(0); }), "fft length must be >= 1");
}

TEST(RealFftMove, MovedTransformKeepsWorkingAndSourceRefuses) {
  RealFft a(16);
  RealFft b(std::move(a));
  std::vector<float> x(16, 1.0f);
  std::vector<std::complex<float>> s(9);
  b.forward(x, s);
  // Bin 0 is the sum of the samples, here sixteen ones.
  EXPECT_NEAR(s[0].real(), 16.0f, 1e-5f);
  // The source must raise Fatal instead of computing with state it has given away.
  EXPECT_EQ(testing::fatal_message([&] { a.forward(x, s); }), "fft used after move");
}

}  // namespace
}  // namespace qel::dsp
