// Analysis windows: Hann, Hamming and Blackman, centred in a longer frame.
#pragma once

#include <cstddef>
#include <vector>

#include "qelmodel/metadata.h"

namespace qel::dsp {

// N floats: W window values starting at index (N - W) / 2, zeros elsewhere. All arithmetic is
// 32-bit float. W must lie in [1, N]; W = 1 gives the single value 1. Window type values other
// than Hann and Hamming give Blackman.
std::vector<float> generate_window(std::size_t fft_size, std::size_t window_size,
                                   model::WindowType type, model::WindowSymmetry symmetry);

}  // namespace qel::dsp
