#include "dsp/fftw_real_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/failure.h"

namespace qel::dsp {

static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

namespace {

fftwf_plan as_plan(void* p) { return static_cast<fftwf_plan>(p); }

fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

// Plans are made on 64-byte-aligned arrays; the new-array execute functions then need arrays
// with the same SIMD alignment.
bool aligned(const void* p) {
  return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

// The planner's state (wisdom, twiddle tables) is process-wide, and the host may plan with the
// same FFTW on threads of its own, which our mutex cannot see: have FFTW wrap every planner call
// (plan creation and destruction, ours and the host's) in its own lock.
void make_planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

// Installed when the library loads, before a host thread is likely to be inside the planner
// (installing the hooks while a plan is being made would unbalance FFTW's lock).
[[maybe_unused]] const bool planner_hooks_installed = (make_planner_thread_safe(), true);

}  // namespace

std::mutex& fft_planner_mutex() {
  static std::mutex m;
  return m;
}

bool FftwRealFft::direct_length(std::size_t n) {
  // Measured: every even 13-smooth length FFTW executes without allocating, and the odd ones
  // only while a single codelet does the whole transform.
  if (n <= 16) return true;
  if (n % 2 != 0) return false;
  for (std::size_t p : {2u, 3u, 5u, 7u, 11u, 13u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

FftwRealFft::FftwRealFft(std::size_t n) : n_(n) {
  QEL_CHECK(n >= 1, "fft length must be >= 1");
  QEL_CHECK(n <= static_cast<std::size_t>(INT_MAX) / 4, "fft length too large");
  real_scratch_.reset(n);
  complex_scratch_.reset(n / 2 + 1);
  make_planner_thread_safe();
  if (!direct_length(n)) {
    plan_chirp();
    return;
  }
  std::lock_guard<std::mutex> lock(fft_planner_mutex());
  // FFTW_ESTIMATE: deterministic plans, built fast, and the arrays are not touched.
  forward_plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), real_scratch_.data(),
                                        as_fftw(complex_scratch_.data()), FFTW_ESTIMATE);
  inverse_plan_ = fftwf_plan_dft_c2r_1d(static_cast<int>(n), as_fftw(complex_scratch_.data()),
                                        real_scratch_.data(), FFTW_ESTIMATE);
  if (forward_plan_ == nullptr || inverse_plan_ == nullptr) {
    if (forward_plan_ != nullptr) fftwf_destroy_plan(as_plan(forward_plan_));
    if (inverse_plan_ != nullptr) fftwf_destroy_plan(as_plan(inverse_plan_));
    forward_plan_ = inverse_plan_ = nullptr;
    fatal("fft plan creation failed");
  }
}

void FftwRealFft::plan_chirp() {
  std::size_t m = 1;
  while (m < 2 * n_ - 1) m *= 2;
  chirp_length_ = m;
  chirp_.reset(n_);
  kernel_.reset(m);
  work_.reset(m);
  spectrum_.reset(m);
  // The angle pi k^2 / N from k^2 mod 2N, exact in integers, so that large k lose nothing.
  const std::uint64_t two_n = 2 * static_cast<std::uint64_t>(n_);
  for (std::size_t k = 0; k < n_; ++k) {
    const std::uint64_t q = (static_cast<std::uint64_t>(k) * k) % two_n;
    const double angle = M_PI * static_cast<double>(q) / static_cast<double>(n_);
    chirp_[k] = std::complex<float>(static_cast<float>(std::cos(angle)),
                                    static_cast<float>(-std::sin(angle)));
  }
  {
    std::lock_guard<std::mutex> lock(fft_planner_mutex());
    // Out of place: FFTW's in-place plans allocate a buffer on every execution.
    forward_plan_ = fftwf_plan_dft_1d(static_cast<int>(m), as_fftw(work_.data()),
                                      as_fftw(spectrum_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
    inverse_plan_ = fftwf_plan_dft_1d(static_cast<int>(m), as_fftw(spectrum_.data()),
                                      as_fftw(work_.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
    if (forward_plan_ == nullptr || inverse_plan_ == nullptr) {
      if (forward_plan_ != nullptr) fftwf_destroy_plan(as_plan(forward_plan_));
      if (inverse_plan_ != nullptr) fftwf_destroy_plan(as_plan(inverse_plan_));
      forward_plan_ = inverse_plan_ = nullptr;
      fatal("fft plan creation failed");
    }
  }
  // The convolution kernel: the conjugate chirp at lags -(N-1) .. N-1, wrapped over M, its FFT
  // scaled by 1 / M so that the inverse FFT needs no normalisation.
  for (std::size_t k = 0; k < n_; ++k) {
    kernel_[k] = std::conj(chirp_[k]);
    if (k > 0) kernel_[m - k] = std::conj(chirp_[k]);
  }
  fftwf_execute_dft(as_plan(forward_plan_), as_fftw(kernel_.data()), as_fftw(spectrum_.data()));
  const float scale = 1.0f / static_cast<float>(m);
  for (std::size_t i = 0; i < m; ++i) kernel_[i] = spectrum_[i] * scale;
}

namespace {

// a[i] *= b[i], written out: the library's complex product checks for NaN and infinity on
// every element, which keeps the loop from vectorising.
void multiply(std::complex<float>* a, const std::complex<float>* b, std::size_t n) {
  float* x = reinterpret_cast<float*>(a);
  const float* y = reinterpret_cast<const float*>(b);
  for (std::size_t i = 0; i < n; ++i) {
    const float re = x[2 * i] * y[2 * i] - x[2 * i + 1] * y[2 * i + 1];
    const float im = x[2 * i] * y[2 * i + 1] + x[2 * i + 1] * y[2 * i];
    x[2 * i] = re;
    x[2 * i + 1] = im;
  }
}

}  // namespace

void FftwRealFft::chirp_dft(std::size_t count) {
  multiply(work_.data(), chirp_.data(), n_);
  fftwf_execute(as_plan(forward_plan_));
  multiply(spectrum_.data(), kernel_.data(), chirp_length_);
  fftwf_execute(as_plan(inverse_plan_));
  multiply(work_.data(), chirp_.data(), count);
}

FftwRealFft::~FftwRealFft() { release(); }

FftwRealFft::FftwRealFft(FftwRealFft&& other) noexcept
    : n_(std::exchange(other.n_, 0)),
      forward_plan_(std::exchange(other.forward_plan_, nullptr)),
      inverse_plan_(std::exchange(other.inverse_plan_, nullptr)),
      real_scratch_(std::move(other.real_scratch_)),
      complex_scratch_(std::move(other.complex_scratch_)),
      chirp_length_(std::exchange(other.chirp_length_, 0)),
      chirp_(std::move(other.chirp_)),
      kernel_(std::move(other.kernel_)),
      work_(std::move(other.work_)),
      spectrum_(std::move(other.spectrum_)) {}

FftwRealFft& FftwRealFft::operator=(FftwRealFft&& other) noexcept {
  if (this != &other) {
    release();
    n_ = std::exchange(other.n_, 0);
    forward_plan_ = std::exchange(other.forward_plan_, nullptr);
    inverse_plan_ = std::exchange(other.inverse_plan_, nullptr);
    real_scratch_ = std::move(other.real_scratch_);
    complex_scratch_ = std::move(other.complex_scratch_);
    chirp_length_ = std::exchange(other.chirp_length_, 0);
    chirp_ = std::move(other.chirp_);
    kernel_ = std::move(other.kernel_);
    work_ = std::move(other.work_);
    spectrum_ = std::move(other.spectrum_);
  }
  return *this;
}

void FftwRealFft::release() {
  if (forward_plan_ == nullptr && inverse_plan_ == nullptr) return;
  std::lock_guard<std::mutex> lock(fft_planner_mutex());
  if (forward_plan_ != nullptr) fftwf_destroy_plan(as_plan(forward_plan_));
  if (inverse_plan_ != nullptr) fftwf_destroy_plan(as_plan(inverse_plan_));
  forward_plan_ = inverse_plan_ = nullptr;
}

void FftwRealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
  QEL_CHECK(forward_plan_ != nullptr, "fft used after move");
  QEL_CHECK(in.size() == n_, "input must be exactly fft_size");
  QEL_CHECK(out.size() == bins(), "output must be exactly freq_bins");
  if (uses_chirp()) {
    // Reads the whole input before writing, so in and out may overlap.
    for (std::size_t j = 0; j < n_; ++j) work_[j] = in[j];
    std::fill(work_.begin() + static_cast<std::ptrdiff_t>(n_), work_.end(), 0.0f);
    chirp_dft(bins());
    std::copy(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(bins()), out.begin());
    return;
  }
  // r2c leaves its input alone, but the plan is out of place: route misaligned or
  // overlapping arrays through scratch.
  const void* in_end = in.data() + in.size();
  const void* out_begin = out.data();
  const void* out_end = out.data() + out.size();
  const bool overlap = out_begin < in_end && static_cast<const void*>(in.data()) < out_end;
  if (aligned(in.data()) && aligned(out.data()) && !overlap) {
    fftwf_execute_dft_r2c(as_plan(forward_plan_), const_cast<float*>(in.data()),
                          as_fftw(out.data()));
    return;
  }
  std::memcpy(real_scratch_.data(), in.data(), n_ * sizeof(float));
  fftwf_execute_dft_r2c(as_plan(forward_plan_), real_scratch_.data(),
                        as_fftw(complex_scratch_.data()));
  std::memcpy(out.data(), complex_scratch_.data(), bins() * sizeof(std::complex<float>));
}

void FftwRealFft::inverse(std::span<const std::complex<float>> in, std::span<float> out) {
  QEL_CHECK(inverse_plan_ != nullptr, "fft used after move");
  QEL_CHECK(in.size() == bins(), "input must be exactly freq_bins");
  QEL_CHECK(out.size() == n_, "output must be exactly fft_size");
  if (uses_chirp()) {
    // x[j] = sum_k X[k] e^(2 pi i j k / N) = Re DFT(conj X)[j] over the Hermitian extension;
    // the imaginary parts of bin 0 and of the Nyquist bin drop out of the real part.
    const std::size_t b = bins();
    for (std::size_t k = 0; k < b; ++k) work_[k] = std::conj(in[k]);
    for (std::size_t k = 1; k + b <= n_; ++k) work_[n_ - k] = in[k];
    std::fill(work_.begin() + static_cast<std::ptrdiff_t>(n_), work_.end(), 0.0f);
    chirp_dft(n_);
    for (std::size_t j = 0; j < n_; ++j) out[j] = work_[j].real();
    return;
  }
  // c2r overwrites its input, so the caller's spectrum is copied first.
  std::memcpy(complex_scratch_.data(), in.data(), bins() * sizeof(std::complex<float>));
  if (aligned(out.data())) {
    fftwf_execute_dft_c2r(as_plan(inverse_plan_), as_fftw(complex_scratch_.data()), out.data());
    return;
  }
  fftwf_execute_dft_c2r(as_plan(inverse_plan_), as_fftw(complex_scratch_.data()),
                        real_scratch_.data());
  std::memcpy(out.data(), real_scratch_.data(), n_ * sizeof(float));
}

void FftwRealFft::inverse_destroying_input(std::span<std::complex<float>> in,
                                           std::span<float> out) {
  QEL_CHECK(inverse_plan_ != nullptr, "fft used after move");
  QEL_CHECK(in.size() == bins(), "input must be exactly freq_bins");
  QEL_CHECK(out.size() == n_, "output must be exactly fft_size");
  const void* in_end = in.data() + in.size();
  const void* out_end = out.data() + out.size();
  const bool overlap = static_cast<const void*>(out.data()) < in_end &&
                       static_cast<const void*>(in.data()) < out_end;
  if (uses_chirp() || overlap || !aligned(in.data()) || !aligned(out.data())) {
    inverse(in, out);
    return;
  }
  fftwf_execute_dft_c2r(as_plan(inverse_plan_), as_fftw(in.data()), out.data());
}

}  // namespace qel::dsp
