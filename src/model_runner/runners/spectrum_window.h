// The runners' window of the last W spectra: per bin, real parts over the frames (oldest first),
// then the imaginary parts, as the networks read it ([1, 2, F, W]).
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "model_runner/model_interface.h"

namespace qel::runner {

// Shifts every bin's row one frame older and puts the new spectrum last (W - 1 values moved per
// bin and component). window holds 2 * spectrum.size() * W floats.
inline void shift_into_window(std::span<float> window, std::span<const Complex> spectrum,
                              std::size_t W) {
  const std::size_t F = spectrum.size();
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
