// One FastEnhancer forward per hop on one thread. The model comes from QEL_BENCH_MODEL or the
// first non-flag argument (write one with `python -m qelmodel.export --preset tiny|base|small`).
//
//   FastEnhancerForward/warm   streaming hops, a new noise frame shifted into the window each hop
//   FastEnhancerForward/cold   the same with the container's bytes flushed from the caches first
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/fast_enhancer/fast_enhancer.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace {

using qel::lattix::FastEnhancer;
using qel::lattix::FastEnhancerConfig;

std::string g_model_path;

struct Loaded {
  std::shared_ptr<const qel::model::ModelStorage> storage;
  const qel::model::FastEnhancerNetwork* fe = nullptr;
  double hop_seconds = 0.0;
  std::size_t weight_bytes = 0;
  double flops = 0.0;
};

// Analytic FLOP count of what the network computes: 2 per multiply-add of each weight use,
// elementwise work left out. The stem and the look-ahead layers but the last run on M + 1
// frames (the frames the next look-ahead layer reads), everything else on one.
double fast_enhancer_flops(const FastEnhancerConfig& c) {
  const double F1 = static_cast<double>(c.fft_size / 2), Fp = F1 / c.stem_stride;
  const double C = c.channels, M1 = c.lookahead_frames + 1, P = c.rnnformer_channels;
  const double Fr = c.rnnformer_freq, Fh = c.freq_hidden, W = c.filter_taps;
  const std::size_t la = c.lookahead_layers;
  double f = 2.0 * 2 * C * c.stem_kernel * Fp * (la > 0 ? M1 : 1.0);
  for (std::size_t i = 0; i < c.encoder_layers; ++i) {
    const double kt = i < la ? M1 : 1.0, frames = i + 1 < la ? M1 : 1.0;
    f += 2.0 * C * C * kt * c.encoder_kernel * Fp * frames;
  }
  f += 2.0 * C * Fp * Fr + 2.0 * C * P * Fr;  // RnnFormer input projections
  f += c.rnnformer_blocks * 2.0 * Fr * (2 * 3 * P * P + 2 * P * P + 2 * Fh * P);
  f += 2.0 * P * C * Fr + 2.0 * Fr * Fp * C;  // output projections
  f += c.decoder_layers * (2.0 * 2 * C * C * Fp + 2.0 * C * C * c.decoder_kernel * Fp);
  f += 2.0 * 2 * C * C * Fp;                                  // output merge
  f += 2.0 * C * 2 * W * c.stem_stride * c.stem_kernel * Fp;  // output upsampler
  f += 8.0 * W * F1;                                          // complex filter
  return f;
}

const Loaded& loaded() {
  static const Loaded l = [] {
    auto n = qel::bench::load_network<qel::model::FastEnhancerNetwork>(
        g_model_path, "bench_fast_enhancer", "FastEnhancer");
    const auto& stft = n.storage->model().metadata().stft();
    return Loaded{n.storage, n.net, static_cast<double>(stft.hop_size) / stft.sample_rate,
                  n.weight_bytes, fast_enhancer_flops(n.net->config)};
  }();
  return l;
}

void BM_FastEnhancerForward(benchmark::State& state, bool cold) {
  const Loaded& l = loaded();
  auto net = qel::bench::build_or_skip<FastEnhancer>(state, *l.fe);
  if (!net) return;
  qel::bench::stream_hops(state, net->bins(), l.fe->config.filter_taps, *l.storage, cold,
                          [&](qel::lattix::ArenaSet& a, const qel::lattix::Tensor& w) {
                            return net->forward(a, w).data()[0];
                          });
  state.counters["FLOP"] = l.flops;
  state.counters["GFLOP/s"] =
      benchmark::Counter(l.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weight_bytes"] = static_cast<double>(l.weight_bytes);
  state.counters["rtf"] = benchmark::Counter(
      l.hop_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  g_model_path = qel::bench::init(argc, argv);
  benchmark::RegisterBenchmark("FastEnhancerForward/warm", BM_FastEnhancerForward, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("FastEnhancerForward/cold", BM_FastEnhancerForward, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
