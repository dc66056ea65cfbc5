// Audio-quality analysis: the cost of one analysis per analysed second of audio, and the
// collector's push time on the audio thread while an analysis runs on another thread.
// Models: QEL_BENCH_UNET and QEL_BENCH_CRNN (default build/bench/{unet,crnn}48.qelmodel, written
// by `python -m qelmodel.export --kind unet|crnn OUT`); QEL_BENCH_ANALYSIS and
// QEL_BENCH_ANALYSIS_HOP1 (default build/bench/analysis{48,_hop1}.qelmodel, written by
// bench/make_analysis_model.py with its defaults, and with `--sample-rate 16000 --fft 320 --hop 1
// --frames 2000`).
//
//   Analyze/unet, Analyze/crnn           one analysis of a full snapshot; counters: analysed
//                                        seconds and rtf, the compute seconds per analysed
//                                        second (the real-time factor)
//   CollectorPush/<net>/idle|analysing   10 ms blocks into the collector, alone or with an
//                                        analyser thread busy; counters: median and worst push
//   CollectorPush/framing_48k[_analysing]|framing_hop1  10 ms blocks into the collector of a
//                                        small network with the realistic framing (10 ms hop,
//                                        500 frames; idle, or with an analyser thread copying
//                                        the window back to back) and with a degenerate one (hop
//                                        of 1 sample, 2000 frames), which the engine refuses at
//                                        creation (reported as an error)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "processor/collector.h"
#include "qelmodel/model_storage.h"

namespace {

using qel::engine::AnalyzerPair;

std::string model_path(const char* net) {
  struct Source {
    const char* net;
    const char* var;
    const char* file;
  };
  static constexpr Source kSources[] = {
      {"unet", "QEL_BENCH_UNET", "build/bench/unet48.qelmodel"},
      {"crnn", "QEL_BENCH_CRNN", "build/bench/crnn48.qelmodel"},
      {"framing_48k", "QEL_BENCH_ANALYSIS", "build/bench/analysis48.qelmodel"},
      {"framing_hop1", "QEL_BENCH_ANALYSIS_HOP1", "build/bench/analysis_hop1.qelmodel"},
  };
  for (const Source& s : kSources) {
    if (std::string(net) != s.net) continue;
    if (const char* p = std::getenv(s.var)) return p;
    return s.file;
  }
  std::fprintf(stderr, "bench_analysis: no model named %s\n", net);
  std::exit(2);
}

struct Bench {
  AnalyzerPair pair;
  std::uint32_t rate = 0;
  std::size_t block = 0;
  double analysed_seconds = 0.0;
};

// Null when the engine refuses the model's framing at pair creation.
std::optional<Bench> make(const char* net, bool may_refuse = false) {
  const std::string path = model_path(net);
  auto storage = qel::model::ModelStorage::from_file(path);
  if (!storage.ok()) {
    std::fprintf(stderr, "bench_analysis: cannot load %s\n", path.c_str());
    std::exit(2);
  }
  const auto& meta = *storage.value()->model().metadata().get_if<qel::model::AnalysisMetadata>();
  auto created = AnalyzerPair::create(storage.value());
  if (!created.ok() && may_refuse) return std::nullopt;
  if (!created.ok()) {
    std::fprintf(stderr, "bench_analysis: %s does not bind as an analysis model\n", path.c_str());
    std::exit(2);
  }
  Bench b{std::move(created.value()), meta.stft.sample_rate, meta.stft.hop_size,
          static_cast<double>(meta.analysis_frames * meta.stft.hop_size) / meta.stft.sample_rate};
  if (!b.pair.collector->initialize(b.rate, b.block, false).ok()) std::exit(2);
  return std::optional<Bench>(std::move(b));
}

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

void fill(Bench& b, double seconds) {
  const std::vector<float> x = noise(b.block);
  const auto blocks = static_cast<std::size_t>(seconds * b.rate / b.block) + 1;
  for (std::size_t i = 0; i < blocks; ++i) (void)b.pair.collector->buffer(x);
}

void Analyze(benchmark::State& state, const char* net) {
  Bench b = std::move(*make(net));
  fill(b, b.analysed_seconds);
  for (auto _ : state) {
    auto r = b.pair.analyzer->analyze();
    benchmark::DoNotOptimize(r);
  }
  state.counters["analysed_s"] = b.analysed_seconds;
  state.counters["rtf"] =
      benchmark::Counter(b.analysed_seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

// Pushes timed one by one; the analyser thread, when present, analyses back to back.
void CollectorPush(benchmark::State& state, const char* net, bool analysing) {
  std::optional<Bench> made = make(net, true);
  if (!made) {
    state.SkipWithError("framing refused at creation");
    for (auto _ : state) {
    }
    return;
  }
  Bench& b = *made;
  // Blocks of 10 ms, whatever the model's hop.
  b.block = b.rate / 100;
  if (!b.pair.collector->initialize(b.rate, b.block, false).ok()) std::exit(2);
  const std::vector<float> x = noise(b.block);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> analyses{0};
  std::thread analyser;
  if (analysing) {
    analyser = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        (void)b.pair.analyzer->analyze();
        analyses.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<double> times;
  times.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = b.pair.collector->buffer(x);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s);
    if (times.size() < times.capacity()) {
      times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  stop.store(true);
  if (analyser.joinable()) analyser.join();
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p999_us"] = times[times.size() * 999 / 1000];
    state.counters["worst_us"] = times.back();
  }
  state.counters["analyses"] = static_cast<double>(analyses.load());
}

BENCHMARK_CAPTURE(Analyze, unet, "unet")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(Analyze, crnn, "crnn")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(CollectorPush, unet_idle, "unet", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CollectorPush, unet_analysing, "unet", true)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(CollectorPush, crnn_analysing, "crnn", true)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(CollectorPush, framing_48k, "framing_48k", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CollectorPush, framing_48k_analysing, "framing_48k", true)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(CollectorPush, framing_hop1, "framing_hop1", false)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
