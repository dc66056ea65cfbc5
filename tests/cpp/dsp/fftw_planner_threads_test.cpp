// Planning through RealFft while the host plans with the same FFTW directly, without our lock.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstddef>
#include <latch>
#include <thread>
#include <vector>

#include "common/aligned_buffer.h"
#include "dsp/fft.h"
#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

// Even, odd and prime-factor lengths, so each plan reaches a different part of the planner.
const std::vector<std::size_t> kLengths = {160, 161, 320, 441, 480, 882, 960, 997, 1024, 1323};

// Holds one input with its expected spectrum. Every entry is built before the threads start and is
// only read afterwards, so the threads share them without a lock.
struct Reference {
  std::vector<float> signal;
  std::vector<std::complex<double>> spectrum;
  double tolerance = 0.0;
};

std::vector<Reference> references() {
  std::vector<Reference> refs;
  for (std::size_t n : kLengths) {
    Reference r;
    // The length doubles as the seed, so each length has its own repeatable signal.
    r.signal = testing::random_signal(n, static_cast<std::uint32_t>(n));
    r.spectrum = testing::naive_rdft(std::vector<double>(r.signal.begin(), r.signal.end()));
    // Starting the peak at 1.0 keeps the tolerance from dropping below 1e-4, even for a nearly
    // silent spectrum.
    double peak = 1.0;
    for (const auto& v : r.spectrum) peak = std::max(peak, std::abs(v));
    r.tolerance = 1e-4 * peak;
    refs.push_back(std::move(r));
  }
  return refs;
}

bool matches(const std::complex<float>* out, const Reference& r) {
  for (std::size_t k = 0; k < r.spectrum.size(); ++k) {
    const std::complex<double> got(out[k].real(), out[k].imag());
    if (std::abs(got - r.spectrum[k]) > r.tolerance) return false;
  }
  return true;
}

// A host library planning, executing and destroying plans on its own thread.
bool host_round(const Reference& r) {
  const int n = static_cast<int>(r.signal.size());
  float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  // FFTW_ESTIMATE leaves the arrays untouched, but the input is still filled only after planning.
  // The inverse plan is never executed; it is here to put more load on the planner.
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, out, in, FFTW_ESTIMATE);
  // A null plan fails the round without returning early, so the other plan and both arrays are
  // still released below.
  bool ok = forward != nullptr && inverse != nullptr;
  if (ok) {
    std::copy(r.signal.begin(), r.signal.end(), in);
    fftwf_execute(forward);
    ok = matches(reinterpret_cast<const std::complex<float>*>(out), r);
  }
  if (forward != nullptr) fftwf_destroy_plan(forward);
  if (inverse != nullptr) fftwf_destroy_plan(inverse);
  fftwf_free(out);
  fftwf_free(in);
  return ok;
}

// The try covers the whole body, including the RealFft constructor. An exception leaving a thread
// function would end the process, so a Fatal becomes one failed round.
bool wrapper_round(const Reference& r) try {
  RealFft fft(r.signal.size());
  AlignedBuffer<float> in(r.signal.size());
  std::copy(r.signal.begin(), r.signal.end(), in.begin());
  AlignedBuffer<std::complex<float>> out(fft.bins());
  fft.forward({in.data(), in.size()}, {out.data(), out.size()});
  return matches(out.data(), r);
} catch (const Fatal&) {
  return false;  // a corrupted planner returns no plan
}

TEST(RealFftPlanner, SafeAgainstHostThreadsPlanningDirectly) {
  const std::vector<Reference> refs = references();
  constexpr std::size_t kWrapperThreads = 4;
  constexpr std::size_t kHostThreads = 2;
  constexpr std::size_t kRounds = 150;
  std::latch start(kWrapperThreads + kHostThreads);
  std::atomic<std::size_t> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kWrapperThreads + kHostThreads; ++t) {
    const bool host = t >= kWrapperThreads;
    threads.emplace_back([&, t, host] {
      start.arrive_and_wait();
      for (std::size_t i = 0; i < kRounds; ++i) {
        // Thread t starts at index 3t and steps by 7, which shares no factor with the ten lengths.
        // Thread 1 visits 3, 0, 7, 4 and so on, meeting every length once in ten rounds and 15
        // times in 150, while other threads are at different lengths.
        const Reference& r = refs[(i * 7 + t * 3) % refs.size()];
        if (!(host ? host_round(r) : wrapper_round(r))) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
}  // namespace qel::dsp
