// The real FFT pair (forward + inverse, what one STFT hop costs in transforms) at the host frame
// lengths, for every candidate in one run: the project's mixed-radix transform (the default),
// the FFTW build (-DQEL_FFT=fftw: FFTW plans, chirp-z where FFTW would allocate), FFTW's plans
// called directly at every length, and Eigen's FFT module. allocs_per_pair counts the
// malloc family inside the timed loop.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <atomic>
#include <cerrno>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "common/aligned_buffer.h"
#include "dsp/fftw_real_fft.h"
#include "dsp/mixed_radix_fft.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// The malloc family counted (operator new and FFTW's memalign come through it), glibc's own
// entry points underneath.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

std::vector<float> signal(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i % 13) * 0.01f - 0.06f;
  return x;
}

// The engine's interface: MixedRadixRealFft or FftwRealFft.
template <class Fft>
void BM_Pair(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::uint64_t before_plan = allocations.load();
  Fft fft(n);
  state.counters["allocs_to_plan"] = static_cast<double>(allocations.load() - before_plan);
  const std::vector<float> src = signal(n);
  qel::AlignedBuffer<float> x(n), y(n);
  std::copy(src.begin(), src.end(), x.begin());
  qel::AlignedBuffer<std::complex<float>> spec(fft.bins());
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    fft.forward({x.data(), n}, {spec.data(), fft.bins()});
    fft.inverse_destroying_input({spec.data(), fft.bins()}, {y.data(), n});
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_pair"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

// FFTW's r2c / c2r plans at every length, odd ones included (where FFTW allocates per call).
void BM_FftwDirect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* x = fftwf_alloc_real(static_cast<std::size_t>(n));
  float* y = fftwf_alloc_real(static_cast<std::size_t>(n));
  fftwf_complex* spec = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  fftwf_plan fwd, inv;
  {
    std::lock_guard<std::mutex> lock(qel::dsp::fft_planner_mutex());
    fwd = fftwf_plan_dft_r2c_1d(n, x, spec, FFTW_ESTIMATE);
    inv = fftwf_plan_dft_c2r_1d(n, spec, y, FFTW_ESTIMATE);
  }
  const std::vector<float> src = signal(static_cast<std::size_t>(n));
  std::copy(src.begin(), src.end(), x);
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    fftwf_execute(fwd);
    fftwf_execute(inv);
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_pair"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  {
    std::lock_guard<std::mutex> lock(qel::dsp::fft_planner_mutex());
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
  }
  fftwf_free(spec);
  fftwf_free(y);
  fftwf_free(x);
}

// Eigen's FFT module (its default kissfft-derived back end), half spectrum, unscaled.
void BM_Eigen(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Eigen::FFT<float> fft;
  fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
  fft.SetFlag(Eigen::FFT<float>::Unscaled);
  std::vector<float> x = signal(n), y(n);
  std::vector<std::complex<float>> spec(n / 2 + 1);
  fft.fwd(spec, x);  // builds its tables
  fft.inv(y, spec, static_cast<Eigen::Index>(n));
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    fft.fwd(spec, x);
    fft.inv(y, spec, static_cast<Eigen::Index>(n));
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_pair"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

// Host frames of a 20 ms model (16 kHz fft 320 and 48 kHz fft 960 give the same ones) at 8,
// 11.025, 16, 22.05, 24, 32, 44.1, 48, 88.2, 96, 176.4 and 192 kHz, then those of a 16 kHz
// fft-512 model at the same rates.
void host_lengths(benchmark::internal::Benchmark* b) {
  for (int n : {160, 220, 320, 441, 480, 640,  882,  960,  1764, 1920, 3528, 3840,
                256, 352, 512, 705, 768, 1024, 1411, 1536, 2822, 3072, 5644, 6144}) {
    b->Arg(n);
  }
}

BENCHMARK_TEMPLATE(BM_Pair, qel::dsp::MixedRadixRealFft)->Name("native")->Apply(host_lengths);
BENCHMARK_TEMPLATE(BM_Pair, qel::dsp::FftwRealFft)->Name("fftw_backend")->Apply(host_lengths);
BENCHMARK(BM_FftwDirect)->Name("fftw_direct")->Apply(host_lengths);
BENCHMARK(BM_Eigen)->Name("eigen")->Apply(host_lengths);

}  // namespace

BENCHMARK_MAIN();
