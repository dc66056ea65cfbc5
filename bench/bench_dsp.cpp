// DSP blocks of the audio path: the real FFT pair and one STFT analysis + synthesis hop.
// The FFT pair at the host frame length is the peer of each STFT case: their ratio is the cost
// of windowing, scaling and overlap-add on top of the two transforms.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "common/aligned_buffer.h"
#include "dsp/fft.h"
#include "dsp/virtual_rate_stft.h"

namespace {

using qel::dsp::RealFft;
using qel::dsp::VirtualRateStft;

void BM_RealFftRoundTrip(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  RealFft fft(n);
  qel::AlignedBuffer<float> x(n), y(n);
  qel::AlignedBuffer<std::complex<float>> spec(fft.bins());
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i % 13) * 0.01f - 0.06f;
  for (auto _ : state) {
    fft.forward({x.data(), n}, {spec.data(), fft.bins()});
    fft.inverse_destroying_input({spec.data(), fft.bins()}, {y.data(), n});
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RealFftRoundTrip)->Arg(960)->Arg(882)->Arg(320)->Arg(441)->Arg(1411);

// A 48 kHz model (frame 960, hop 480) at the host rate given.
void BM_StftForwardInverse(benchmark::State& state) {
  qel::model::StftConfig config;
  config.sample_rate = 48000;
  config.fft_size = 960;
  config.window_size = 960;
  config.hop_size = 480;
  VirtualRateStft stft(config, static_cast<std::uint32_t>(state.range(0)), 48000);
  std::vector<float> hop(stft.hop_size()), out(stft.hop_size());
  for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = static_cast<float>(i % 17) * 0.01f - 0.08f;
  std::vector<std::complex<float>> spec(stft.model_bins());
  for (auto _ : state) {
    stft.forward(hop, spec);
    stft.inverse(spec, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["fft_size"] = static_cast<double>(stft.fft_size());
}
BENCHMARK(BM_StftForwardInverse)
    ->Arg(8000)
    ->Arg(11025)
    ->Arg(16000)
    ->Arg(22050)
    ->Arg(24000)
    ->Arg(32000)
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(88200)
    ->Arg(96000)
    ->Arg(176400)
    ->Arg(192000);

}  // namespace

BENCHMARK_MAIN();
