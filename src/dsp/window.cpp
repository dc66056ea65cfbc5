/*
 * Fills a zeroed frame with a centred cosine-sum window, evaluated point by point from the phase
 * of each sample.
 */
#include "dsp/window.h"

#include <cmath>

#include "common/failure.h"

namespace qel::dsp {

std::vector<float> generate_window(std::size_t fft_size, std::size_t window_size,
                                   model::WindowType type, model::WindowSymmetry symmetry) {
  QEL_CHECK(window_size >= 1 && window_size <= fft_size, "window_size must be in [1, fft_size]");
  std::vector<float> out(fft_size, 0.0f);
  // An odd remainder puts the extra zero at the end: 5 values in a frame of 8 start at index 1 and
  // leave two zeros behind.
  const std::size_t start = (fft_size - window_size) / 2;
  // Handled apart because the symmetric divisor below would be 0.
  if (window_size == 1) {
    out[start] = 1.0f;
    return out;
  }
  // For 4 Hann values the symmetric divisor 3 gives 0, 0.75, 0.75, 0, while the divisor 4 gives 0,
  // 0.5, 1, 0.5, which repeats without a doubled zero.
  const std::size_t denom =
      symmetry == model::WindowSymmetry::Symmetric ? window_size - 1 : window_size;
  const float d = static_cast<float>(denom);
  constexpr float kTwoPi = 6.2831855f;
  for (std::size_t i = 0; i < window_size; ++i) {
    const float phi = kTwoPi * static_cast<float>(i) / d;
    float v;
    switch (type) {
      case model::WindowType::Hann:
        v = 0.5f - 0.5f * std::cos(phi);
        break;
      case model::WindowType::Hamming:
        v = 0.54f - 0.46f * std::cos(phi);
        break;
      default:
        v = 0.42f - 0.5f * std::cos(phi) + 0.08f * std::cos(2.0f * phi);
        break;
    }
    out[start + i] = v;
  }
  return out;
}

}  // namespace qel::dsp
