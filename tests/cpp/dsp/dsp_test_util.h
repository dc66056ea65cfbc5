// Helpers shared by the dsp tests: Fatal capture, a double-precision DFT oracle, test signals.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"

namespace qel::dsp::testing {

// The message of the Fatal thrown by f, or a marker when none (or another exception) is thrown.
template <class F>
std::string fatal_message(F&& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return e.what();
  } catch (...) {
    return "<other exception>";
  }
  return "<no Fatal>";
}

// X[k] = sum x[n] e^(-2 pi i k n / N), k < N / 2 + 1.
inline std::vector<std::complex<double>> naive_rdft(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::complex<double> acc = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      const double phi =
          -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      acc += x[t] * std::complex<double>(std::cos(phi), std::sin(phi));
    }
    out[k] = acc;
  }
  return out;
}

inline std::vector<float> random_signal(std::size_t n, std::uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& s : v) s = dist(rng);
  return v;
}

inline std::vector<float> tone(std::size_t n, double freq_hz, double rate_hz, double amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate_hz));
  }
  return v;
}

}  // namespace qel::dsp::testing
