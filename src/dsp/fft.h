// Real-input FFT of any length (odd lengths included), unnormalised in both directions.
#pragma once

#include <complex>
#include <cstddef>
#include <mutex>
#include <span>

#include "common/aligned_buffer.h"

namespace qel::dsp {

// Serialises FFT plan creation and destruction across the process (the planner is not
// thread-safe). Executing a plan never takes it.
std::mutex& fft_planner_mutex();

// Forward: X[k] = sum x[n] e^(-2 pi i k n / N) for k < N / 2 + 1. Inverse: the matching
// complex-to-real transform, returning N times the signal; the imaginary parts of bin 0 (and of
// bin N / 2 for even N) are taken as zero. Plans are built once at construction; the transforms
// allocate nothing. One instance serves one thread at a time (it keeps scratch for callers whose
// arrays are not SIMD-aligned).
class RealFft {
 public:
  // An empty transform without plans; only assignment and destruction are valid.
  RealFft() = default;
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(RealFft&& other) noexcept;
  RealFft& operator=(RealFft&& other) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }

  // in: size() samples, left unchanged; out: bins() values.
  void forward(std::span<const float> in, std::span<std::complex<float>> out);
  // in: bins() values, left unchanged; out: size() samples.
  void inverse(std::span<const std::complex<float>> in, std::span<float> out);
  // As inverse, without the protective copy: in is used as work space and left undefined.
  void inverse_destroying_input(std::span<std::complex<float>> in, std::span<float> out);

 private:
  void release();

  std::size_t n_ = 0;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
  AlignedBuffer<float> real_scratch_;
  AlignedBuffer<std::complex<float>> complex_scratch_;
};

}  // namespace qel::dsp
