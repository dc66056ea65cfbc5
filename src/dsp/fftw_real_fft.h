// The FFTW build of the real FFT (-DQEL_FFT=fftw): FFTW is GPL-2-licensed, so the default build
// uses the project's own transform (mixed_radix_fft.h) instead.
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
//
// FFTW allocates inside every execution for odd lengths and for prime factors above 13 (host
// frames such as 441 or 1411 samples). Those lengths are computed as a chirp-z transform: a
// convolution done with power-of-two FFTs, which never allocate.
class FftwRealFft {
 public:
  // An empty transform without plans; only assignment and destruction are valid.
  FftwRealFft() = default;
  explicit FftwRealFft(std::size_t n);
  ~FftwRealFft();
  FftwRealFft(FftwRealFft&& other) noexcept;
  FftwRealFft& operator=(FftwRealFft&& other) noexcept;
  FftwRealFft(const FftwRealFft&) = delete;
  FftwRealFft& operator=(const FftwRealFft&) = delete;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  // Whether this length goes through the chirp-z transform.
  bool uses_chirp() const { return chirp_length_ != 0; }
  // Lengths FFTW transforms directly without allocating: even and 13-smooth, or tiny.
  static bool direct_length(std::size_t n);

  // in: size() samples, left unchanged; out: bins() values.
  void forward(std::span<const float> in, std::span<std::complex<float>> out);
  // in: bins() values, left unchanged; out: size() samples.
  void inverse(std::span<const std::complex<float>> in, std::span<float> out);
  // As inverse, without the protective copy: in is used as work space and left undefined.
  void inverse_destroying_input(std::span<std::complex<float>> in, std::span<float> out);

 private:
  void release();
  void plan_chirp();
  // The complex DFT of `work_` (N values, the rest zero on entry) through the chirp, in place;
  // the first `count` results are final.
  void chirp_dft(std::size_t count);

  std::size_t n_ = 0;
  void* forward_plan_ = nullptr;  // r2c, or the chirp's forward power-of-two FFT
  void* inverse_plan_ = nullptr;  // c2r, or the chirp's inverse power-of-two FFT
  AlignedBuffer<float> real_scratch_;
  AlignedBuffer<std::complex<float>> complex_scratch_;
  std::size_t chirp_length_ = 0;                 // M, a power of two >= 2N - 1; 0: direct
  AlignedBuffer<std::complex<float>> chirp_;     // e^(-i pi k^2 / N), k < N
  AlignedBuffer<std::complex<float>> kernel_;    // FFT of the conjugate chirp, over M
  AlignedBuffer<std::complex<float>> work_;      // M values: the sequence, then the result
  AlignedBuffer<std::complex<float>> spectrum_;  // M values: its transform
};

}  // namespace qel::dsp
