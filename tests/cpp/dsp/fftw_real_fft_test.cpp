// The FFTW build's choice of lengths for the chirp-z transform.
#include "dsp/fftw_real_fft.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace qel::dsp {
namespace {

// Which lengths go through the chirp-z transform: the ones FFTW would allocate for.
TEST(RealFftChirp, OddLengthsAndLargePrimeFactors) {
  struct Case {
    std::size_t n;
    bool chirp;
  };
  const Case cases[] = {{15, false},  {16, false},   {17, true},   {320, false},
                        {441, true},  {664, true},   {882, false}, {960, false},
                        {1411, true}, {2730, false}, {2738, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(FftwRealFft(c.n).uses_chirp(), c.chirp) << c.n;
    EXPECT_EQ(FftwRealFft::direct_length(c.n), !c.chirp) << c.n;
  }
}

}  // namespace
}  // namespace qel::dsp
