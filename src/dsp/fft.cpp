#include "dsp/fft.h"

#include <fftw3.h>

#include <climits>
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

RealFft::RealFft(std::size_t n) : n_(n) {
  QEL_CHECK(n >= 1, "fft length must be >= 1");
  QEL_CHECK(n <= static_cast<std::size_t>(INT_MAX), "fft length too large");
  real_scratch_.reset(n);
  complex_scratch_.reset(n / 2 + 1);
  make_planner_thread_safe();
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

RealFft::~RealFft() { release(); }

RealFft::RealFft(RealFft&& other) noexcept
    : n_(std::exchange(other.n_, 0)),
      forward_plan_(std::exchange(other.forward_plan_, nullptr)),
      inverse_plan_(std::exchange(other.inverse_plan_, nullptr)),
      real_scratch_(std::move(other.real_scratch_)),
      complex_scratch_(std::move(other.complex_scratch_)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    release();
    n_ = std::exchange(other.n_, 0);
    forward_plan_ = std::exchange(other.forward_plan_, nullptr);
    inverse_plan_ = std::exchange(other.inverse_plan_, nullptr);
    real_scratch_ = std::move(other.real_scratch_);
    complex_scratch_ = std::move(other.complex_scratch_);
  }
  return *this;
}

void RealFft::release() {
  if (forward_plan_ == nullptr && inverse_plan_ == nullptr) return;
  std::lock_guard<std::mutex> lock(fft_planner_mutex());
  if (forward_plan_ != nullptr) fftwf_destroy_plan(as_plan(forward_plan_));
  if (inverse_plan_ != nullptr) fftwf_destroy_plan(as_plan(inverse_plan_));
  forward_plan_ = inverse_plan_ = nullptr;
}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
  QEL_CHECK(forward_plan_ != nullptr, "fft used after move");
  QEL_CHECK(in.size() == n_, "input must be exactly fft_size");
  QEL_CHECK(out.size() == bins(), "output must be exactly freq_bins");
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

void RealFft::inverse(std::span<const std::complex<float>> in, std::span<float> out) {
  QEL_CHECK(inverse_plan_ != nullptr, "fft used after move");
  QEL_CHECK(in.size() == bins(), "input must be exactly freq_bins");
  QEL_CHECK(out.size() == n_, "output must be exactly fft_size");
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

void RealFft::inverse_destroying_input(std::span<std::complex<float>> in, std::span<float> out) {
  QEL_CHECK(inverse_plan_ != nullptr, "fft used after move");
  QEL_CHECK(in.size() == bins(), "input must be exactly freq_bins");
  QEL_CHECK(out.size() == n_, "output must be exactly fft_size");
  const void* in_end = in.data() + in.size();
  const void* out_end = out.data() + out.size();
  const bool overlap = static_cast<const void*>(out.data()) < in_end &&
                       static_cast<const void*>(in.data()) < out_end;
  if (overlap || !aligned(in.data()) || !aligned(out.data())) {
    inverse(in, out);
    return;
  }
  fftwf_execute_dft_c2r(as_plan(inverse_plan_), as_fftw(in.data()), out.data());
}

}  // namespace qel::dsp
