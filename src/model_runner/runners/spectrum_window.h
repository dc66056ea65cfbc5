// The runner's window of the last W spectra: for real and imaginary parts separately, each
// bin's row of W frames, oldest first, read by the networks as [1, 2, F, W].
#pragma once

#include <complex>
#include <cstddef>
#include <cstring>
#include <span>

namespace qel::runner {

// Moves every row one frame older and puts `spectrum` (F bins) in as the newest frame.
inline void shift_into_window(std::span<float> window, std::size_t frames,
                              std::span<const std::complex<float>> spectrum) {
  const std::size_t F = spectrum.size(), W = frames;
  for (std::size_t f = 0; f < F; ++f) {
    float* re = window.data() + f * W;
    float* im = window.data() + (F + f) * W;
    std::memmove(re, re + 1, (W - 1) * sizeof(float));
    std::memmove(im, im + 1, (W - 1) * sizeof(float));
    re[W - 1] = spectrum[f].real();
    im[W - 1] = spectrum[f].imag();
  }
}

}  // namespace qel::runner
