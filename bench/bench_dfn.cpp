// One DeepFilterNet forward per hop on one thread, against the cost of reading the network's
// weights once (the floor: every weight is read once per hop). The model comes from
// QEL_BENCH_MODEL or the first non-flag argument (write one with `python -m qelmodel.export`).
//
//   DfnForward/warm     streaming hops, a new noise frame shifted into the window each hop
//   DfnForward/cold     the same with the container's bytes flushed from the caches first
//   WeightsRead/warm    sequential sum over a buffer of exactly the weight bytes, cache-resident
//   WeightsRead/cold    the same buffer flushed before each pass (memory bandwidth)
//   WindowShift         the per-hop window shift alone, included in DfnForward
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/aligned_buffer.h"
#include "lattix/arena.h"
#include "lattix/custom_layers/dfn/deep_filter_net.h"
#include "qelmodel/model_storage.h"
#include "qelmodel/network.h"

namespace {

using qel::bench::flush;
using qel::bench::noise_frames;
using qel::bench::shift_in;
using qel::bench::sum_floats;
using qel::lattix::DeepFilterNet;
using qel::lattix::DeepFilterNetConfig;

std::string g_model_path;

struct Loaded {
  std::shared_ptr<const qel::model::ModelStorage> storage;
  const qel::model::DfnNetwork* dfn = nullptr;
  std::size_t weight_bytes = 0;
  double flops = 0.0;
};

// ---- analytic FLOP count: 2 multiply-adds per weight use, elementwise work left out ----------

std::size_t conv_width(std::size_t w, std::size_t stride) { return (w - 1) / stride + 1; }

// One convolution block producing one frame at `width` frequency positions.
double conv_block(std::size_t cin, std::size_t cout, std::pair<std::size_t, std::size_t> k,
                  bool separable, std::size_t width) {
  const std::size_t groups = separable ? std::gcd(cin, cout) : 1;
  const bool grouped = groups > 1 && !(k.first == 1 && k.second == 1);
  const std::size_t g = grouped ? groups : 1;
  double f = 2.0 * cout * (cin / g) * k.first * k.second * width;
  if (grouped) f += 2.0 * cout * cout * width;
  return f;
}

double squeezed_gru(std::size_t in, std::size_t h, std::size_t layers, std::size_t groups,
                    std::size_t out) {
  double f = 2.0 * in * h / groups;
  f += layers * 2.0 * (2.0 * 3 * h * h);  // input and recurrent products per layer
  if (out != 0) f += 2.0 * h * out / groups;
  return f;
}

double dfn_flops(const DeepFilterNetConfig& c) {
  const std::size_t F = c.fft_size / 2 + 1, E = c.erb_bands, C = c.conv_channels;
  const std::size_t H = c.emb_hidden, G = c.linear_groups, dfb = c.df_bins;
  const auto ik = c.input_kernel, ck = c.conv_kernel;
  const std::pair<std::size_t, std::size_t> one{1, 1};
  const bool sep = c.separable;
  const std::size_t w0 = E, w1 = conv_width(w0, 2), w2 = conv_width(w1, 2), w3 = w2;
  const std::size_t wc0 = dfb, wc1 = conv_width(dfb, 2);
  double f = 2.0 * ik.first * F * E;  // ERB band energies
  f += conv_block(1, C, ik, sep, w0) + conv_block(C, C, ck, sep, w1) +
       conv_block(C, C, ck, sep, w2) + conv_block(C, C, ck, sep, w3);
  f += conv_block(2, C, ik, sep, wc0) + conv_block(C, C, ck, sep, wc1);
  f += 2.0 * (C * wc1) * (C * w3) / G;
  f += squeezed_gru(2 * C * w3, H, c.enc_gru_layers, G, 0);
  f += squeezed_gru(H, H, c.erb_gru_layers, G, C * w3);
  f += conv_block(C, C, one, sep, w3) + conv_block(C, C, ck, sep, w3);
  f += conv_block(C, C, one, sep, w2) + conv_block(C, 2 * C, ck, sep, w2);
  f += conv_block(C, C, one, sep, w1) + conv_block(C, 2 * C, ck, sep, w1);
  f += conv_block(C, C, one, sep, w0) + conv_block(C, 1, ck, sep, w0);
  f += squeezed_gru(H, H, c.df_gru_layers, G, 0);
  f += conv_block(C, 2 * c.df_order, one, sep, wc0);
  f += 2.0 * H * (dfb * 2 * c.df_order) / G;
  f += 8.0 * dfb * c.df_order;  // complex multiply-sum of the deep filter
  f += 2.0 * E * F;             // inverse filterbank
  if (c.vad) {
    const std::size_t vc = c.vad->vad_channels;
    f += conv_block(1, vc, c.vad->vad_kernel, false, H);
    for (std::size_t i = 0; i < c.vad->vad_extra_convs; ++i)
      f += conv_block(vc, vc, c.vad->vad_kernel, false, H);
    f += 2.0 * H * vc + 2.0 * vc;
  }
  return f;
}

const Loaded& loaded() {
  static const Loaded l = [] {
    auto n = qel::bench::load_network<qel::model::DfnNetwork>(g_model_path, "bench_dfn",
                                                              "DeepFilterNet");
    return Loaded{n.storage, n.net, n.weight_bytes, dfn_flops(n.net->config)};
  }();
  return l;
}

void BM_DfnForward(benchmark::State& state, bool cold) {
  const Loaded& l = loaded();
  auto net = qel::bench::build_or_skip<DeepFilterNet>(state, *l.dfn);
  if (!net) return;
  const auto hw =
      qel::bench::stream_hops(state, net->bins(), l.dfn->config.df_order, *l.storage, cold,
                              [&](qel::lattix::ArenaSet& a, const qel::lattix::Tensor& w) {
                                return net->forward(a, w, nullptr).spectrum.data()[0];
                              });
  state.counters["FLOP"] = l.flops;
  state.counters["GFLOP/s"] =
      benchmark::Counter(l.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weight_bytes"] = static_cast<double>(l.weight_bytes);
  state.counters["stack_peak"] = static_cast<double>(hw.stack);
  state.counters["heap_peak"] = static_cast<double>(hw.heap);
  // Time per hop over the hop's duration at 48 kHz.
  const double hop_seconds = static_cast<double>(l.dfn->config.hop_size) / 48000.0;
  state.counters["rtf"] = benchmark::Counter(
      hop_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WeightsRead(benchmark::State& state, bool cold) {
  const Loaded& l = loaded();
  const std::size_t n = l.weight_bytes / sizeof(float);
  qel::AlignedBuffer<float> buf;
  buf.reset(n);
  for (std::size_t i = 0; i < n; ++i) buf.data()[i] = 1e-3f * static_cast<float>(i % 1000);
  benchmark::DoNotOptimize(sum_floats(buf.data(), n));
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      flush(buf.data(), n * sizeof(float));
      state.ResumeTiming();
    }
    float s = sum_floats(buf.data(), n);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(l.weight_bytes));
  state.counters["weight_bytes"] = static_cast<double>(l.weight_bytes);
}

void BM_WindowShift(benchmark::State& state) {
  const Loaded& l = loaded();
  const std::size_t F = l.dfn->config.fft_size / 2 + 1, W = l.dfn->config.df_order;
  constexpr std::size_t kFrames = 512;
  const std::vector<float> frames = noise_frames(kFrames, F);
  std::vector<float> window(2 * F * W, 0.0f);
  std::size_t t = 0;
  for (auto _ : state) {
    shift_in(window, frames.data() + (t++ % kFrames) * 2 * F, F, W);
    benchmark::DoNotOptimize(window.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_model_path = qel::bench::init(argc, argv);
  benchmark::RegisterBenchmark("DfnForward/warm", BM_DfnForward, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("DfnForward/cold", BM_DfnForward, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("WeightsRead/warm", BM_WeightsRead, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("WeightsRead/cold", BM_WeightsRead, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("WindowShift", BM_WindowShift)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
