// The real FFT of the audio path: the project's mixed-radix transform, or FFTW in a build
// configured with -DQEL_FFT=fftw. Both have the same interface and conventions: forward
// X[k] = sum x[n] e^(-2 pi i k n / N) for k < N / 2 + 1; the inverse returns N times the signal.
#pragma once

#if defined(QEL_FFT_FFTW)
#include "dsp/fftw_real_fft.h"
#else
#include "dsp/mixed_radix_fft.h"
#endif

namespace qel::dsp {

#if defined(QEL_FFT_FFTW)
using RealFft = FftwRealFft;
#else
using RealFft = MixedRadixRealFft;
#endif

}  // namespace qel::dsp
