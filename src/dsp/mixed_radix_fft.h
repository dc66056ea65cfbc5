// The project's FFT: mixed radix (2, 3, 4, 5, 7, 11, 13) with a chirp-z transform for lengths
// with larger prime factors. Plans are immutable after construction; transforms allocate nothing.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/aligned_buffer.h"

namespace qel::dsp {

// Complex DFT of length n on split arrays (real parts, imaginary parts), self-sorting (Stockham)
// passes with twiddles made at construction. execute() is const and touches only the caller's
// arrays, so one plan serves any number of threads.
class ComplexFftPlan {
 public:
  ComplexFftPlan() = default;
  explicit ComplexFftPlan(std::size_t n);
  ComplexFftPlan(ComplexFftPlan&&) noexcept = default;
  ComplexFftPlan& operator=(ComplexFftPlan&&) noexcept = default;

  std::size_t size() const { return n_; }
  // Whether this length goes through the chirp-z transform (a prime factor above 13).
  bool uses_chirp() const { return inner_ != nullptr; }
  // Floats of work space execute() needs.
  std::size_t work_size() const;
  // Lengths done by the radix passes alone.
  static bool direct_length(std::size_t n);

  // X[k] = sum x[j] e^(-2 pi i j k / n), in place on re and im (n values each). The unnormalised
  // inverse is execute(im, re, work): swapping the parts conjugates input and output.
  void execute(float* re, float* im, float* work) const;

 private:
  struct Pass {
    int radix;
    std::size_t stride;    // s: product of the radices before this pass
    std::size_t count;     // m: n / (s * radix)
    std::size_t twiddle;   // offset of this pass's (radix - 1) * m twiddles
    std::size_t rotation;  // offset of the odd radix's cos / sin table
  };
  void radix_passes(float* re, float* im, float* work) const;
  void chirp(float* re, float* im, float* work) const;

  std::size_t n_ = 0;
  std::vector<Pass> passes_;
  AlignedBuffer<float> twiddle_re_, twiddle_im_;
  AlignedBuffer<float> rotation_cos_, rotation_sin_;
  // Chirp-z: e^(-i pi k^2 / n) for k < n, and the transform of its conjugate over the inner
  // plan's length (made of radices 2, 3, 5 and 7), scaled by its inverse.
  std::unique_ptr<ComplexFftPlan> inner_;
  AlignedBuffer<float> chirp_re_, chirp_im_, kernel_re_, kernel_im_;
};

// Real-input FFT of any length, unnormalised in both directions. Forward: X[k] for
// k < N / 2 + 1. Inverse: the matching complex-to-real transform, returning N times the signal;
// the imaginary parts of bin 0 (and of bin N / 2 for even N) are taken as zero. Even lengths run a
// complex transform of N / 2 points; odd ones one of N points. Construction allocates everything;
// the transforms allocate nothing and take no lock. One instance serves one thread at a time (it
// owns its work space); inputs and outputs may overlap and need no alignment.
class MixedRadixRealFft {
 public:
  // An empty transform; only assignment and destruction are valid.
  MixedRadixRealFft() = default;
  explicit MixedRadixRealFft(std::size_t n);
  MixedRadixRealFft(MixedRadixRealFft&& other) noexcept;
  MixedRadixRealFft& operator=(MixedRadixRealFft&& other) noexcept;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  // Whether this length goes through the chirp-z transform.
  bool uses_chirp() const { return plan_.uses_chirp(); }
  // Lengths the radix passes transform directly.
  static bool direct_length(std::size_t n);

  // in: size() samples, left unchanged; out: bins() values.
  void forward(std::span<const float> in, std::span<std::complex<float>> out);
  // in: bins() values, left unchanged; out: size() samples.
  void inverse(std::span<const std::complex<float>> in, std::span<float> out);
  // The same as inverse (which needs no work space in the input).
  void inverse_destroying_input(std::span<std::complex<float>> in, std::span<float> out) {
    inverse(in, out);
  }

 private:
  std::size_t n_ = 0;
  ComplexFftPlan plan_;                         // N / 2 points for even N, N for odd
  AlignedBuffer<float> rotate_re_, rotate_im_;  // e^(-2 pi i k / N), k <= N / 2 (even N)
  AlignedBuffer<float> re_, im_, work_;
};

}  // namespace qel::dsp
