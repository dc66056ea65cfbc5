// Helpers the network benchmarks share: a stream of noise spectra, the window shift of the
// runners, cache flushing and the weights-read floor.
#pragma once

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lattix/arena.h"
#include "lattix/tensor.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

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
inline void shift_in(std::vector<float>& window, const float* frame, std::size_t F, std::size_t W) {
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

// Flush-to-zero as the processor sets it around each block (recurrent states and ramps decay
// into denormals), Google Benchmark's own flags taken, and the model path: QEL_BENCH_MODEL or the
// first non-flag argument.
inline std::string init(int& argc, char** argv) {
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  benchmark::Initialize(&argc, argv);
  std::string path;
  if (const char* env = std::getenv("QEL_BENCH_MODEL")) path = env;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') path = argv[i];
  }
  return path;
}

// A model file and its network record of type Net (a DfnNetwork, FastEnhancerNetwork, ...).
template <class Net>
struct LoadedNetwork {
  std::shared_ptr<const model::ModelStorage> storage;
  const Net* net = nullptr;
  std::size_t weight_bytes = 0;
};

// Loads path, or exits with a message naming the tool when it holds no `what` network.
template <class Net>
LoadedNetwork<Net> load_network(const std::string& path, const char* tool, const char* what) {
  LoadedNetwork<Net> r;
  if (path.empty()) {
    std::fprintf(stderr, "%s: set QEL_BENCH_MODEL or pass a .qelmodel path\n", tool);
    std::exit(2);
  }
  auto s = model::ModelStorage::from_file(path);
  if (!s.ok()) {
    std::fprintf(stderr, "%s: cannot load %s: %s\n", tool, path.c_str(), s.error().message.c_str());
    std::exit(2);
  }
  r.storage = s.value();
  r.net = r.storage->model().network().template get_if<Net>();
  if (r.net == nullptr) {
    std::fprintf(stderr, "%s: %s holds no %s\n", tool, path.c_str(), what);
    std::exit(2);
  }
  model::for_each_tensor(r.storage->model().network(), [&](const lattix::Tensor& t) {
    r.weight_bytes += t.shape().numel() * sizeof(float);
  });
  return r;
}

// The network built from its record, or none with the benchmark skipped for the build error.
template <class Net, class Record>
std::optional<Net> build_or_skip(benchmark::State& state, const Record& record) {
  auto built = Net::create(record.config, record.params);
  if (!built.ok()) {
    state.SkipWithError(built.error().message.c_str());
    return std::nullopt;
  }
  return std::move(built.value());
}

// The streaming loop of a network benchmark over fresh arenas: 64 hops to fill the recurrent state
// and the window as a running stream would have, then one hop per iteration, a new noise frame
// shifted into the [1, 2, F, W] window each time; cold flushes the model's bytes before each.
// forward(arenas, window) returns what must not be optimised away.
// Returns the arenas' high-water marks.
template <class Forward>
lattix::ArenaSet::Usage stream_hops(benchmark::State& state, std::size_t F, std::size_t W,
                                    const model::ModelStorage& storage, bool cold,
                                    Forward forward) {
  auto created = lattix::ArenaSet::create(16 << 20, 16 << 20, 16 << 20);
  if (!created.ok()) {
    state.SkipWithError("arena allocation failed");
    return {};
  }
  lattix::ArenaSet arenas = std::move(created.value());
  constexpr std::size_t kFrames = 512;
  const std::vector<float> frames = noise_frames(kFrames, F);
  std::vector<float> window(2 * F * W, 0.0f);
  const auto shape = lattix::Shape::standard({1, 2, F, W});
  std::size_t t = 0;
  for (; t < 64; ++t) {
    shift_in(window, frames.data() + (t % kFrames) * 2 * F, F, W);
    benchmark::DoNotOptimize(
        forward(arenas, lattix::Tensor::borrowed(window.data(), window.size(), shape)));
  }
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      flush(storage.bytes(), storage.size());
      state.ResumeTiming();
    }
    shift_in(window, frames.data() + (t++ % kFrames) * 2 * F, F, W);
    benchmark::DoNotOptimize(
        forward(arenas, lattix::Tensor::borrowed(window.data(), window.size(), shape)));
    benchmark::ClobberMemory();
  }
  if (!arenas.all_released()) state.SkipWithError("arena temporaries left live after a hop");
  return arenas.high_water();
}

}  // namespace qel::bench
