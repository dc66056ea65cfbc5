// Helpers the network benchmarks share: a stream of noise spectra, the window shift of the
// runners, cache flushing and the weights-read floor.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace qel::bench {

// Spectra of a noise whose level wanders over ~40 dB: magnitudes of the scale the STFT
// produces, random phases, and a new frame every hop; [frames, 2, F].
inline std::vector<float> noise_frames(std::size_t frames, std::size_t F) {
  std::mt19937 rng(1234);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> out(frames * 2 * F);
  for (std::size_t t = 0; t < frames; ++t) {
    const float level = 30.0f * std::pow(10.0f, -2.0f * (0.5f + 0.5f * std::sin(0.05f * t)));
    for (std::size_t f = 0; f < F; ++f) {
      const float tilt = level / (1.0f + 0.01f * f);
      out[(t * 2 + 0) * F + f] = tilt * n(rng);
      out[(t * 2 + 1) * F + f] = tilt * n(rng);
    }
  }
  return out;
}

// One frame [2, F] shifted into a [2, F, W] window as the newest.
inline void shift_in(std::vector<float>& window, const float* frame, std::size_t F,
                     std::size_t W) {
  for (std::size_t ri = 0; ri < 2; ++ri)
    for (std::size_t f = 0; f < F; ++f) {
      float* row = window.data() + (ri * F + f) * W;
      for (std::size_t w = 0; w + 1 < W; ++w) row[w] = row[w + 1];
      row[W - 1] = frame[ri * F + f];
    }
}

inline void flush(const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  for (std::size_t i = 0; i < n; i += 64) _mm_clflush(b + i);
  _mm_mfence();
}

// Sixteen independent sums, so the loop is bound by loads rather than by the add latency.
inline float sum_floats(const float* p, std::size_t n) {
  float acc[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t j = 0; j < 16; ++j) acc[j] += p[i + j];
  for (; i < n; ++i) acc[0] += p[i];
  float s = 0.0f;
  for (float a : acc) s += a;
  return s;
}

}  // namespace qel::bench
