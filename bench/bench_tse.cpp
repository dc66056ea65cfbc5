// The target-speaker processor's cost per hop against the plain DeepFilterNet processor of the
// same size, both through the C interface at 48 kHz with one hop (480 samples) per call:
//
//   Processor/dfn               the plain enhancement model (QEL_BENCH_DFN)
//   Processor/tse               the same network with speaker fusion (QEL_BENCH_TSE), voiceprint
//                               set once
//   Processor/tse_new_voiceprint  as tse, with a new voiceprint set before every call (the
//                               hand-over and the runner's copy included)
//   Processor/tse_hidden        the second fusion kind (QEL_BENCH_TSE_HIDDEN), when given
//
// Write the models with `python -m qelmodel.export --kind dfn|tse ...` (see run_benchmarks.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qel/qel.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kVoiceprintLen = 192;

std::vector<float> noise(std::size_t n) {
  std::vector<float> x(n);
  std::uint32_t s = 99;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float level = 0.05f + 0.2f * std::fabs(std::sin(1e-4f * static_cast<float>(i)));
    x[i] = level * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  return x;
}

void BM_Processor(benchmark::State& state, const char* env, bool voiceprint, bool every_call) {
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') {
    state.SkipWithError((std::string(env) + " is not set").c_str());
    return;
  }
  QelModelHandle model = nullptr;
  QelProcessorHandle p = nullptr;
  std::size_t block = 0;
  if (qel_model_create_from_file(&model, path) != QEL_SUCCESS ||
      qel_processor_create(&p, model, nullptr) != QEL_SUCCESS ||
      qel_model_get_optimal_block_size(model, kRate, &block) != QEL_SUCCESS ||
      qel_processor_initialize(p, kRate, block, false) != QEL_SUCCESS) {
    state.SkipWithError("cannot make a processor of the model");
    qel_processor_destroy(p);
    qel_model_destroy(model);
    return;
  }
  std::vector<float> a(kVoiceprintLen), b(kVoiceprintLen);
  for (std::size_t i = 0; i < kVoiceprintLen; ++i) {
    a[i] = 0.3f * std::sin(0.7f * static_cast<float>(i));
    b[i] = 0.3f * std::cos(0.3f * static_cast<float>(i));
  }
  if (voiceprint && qel_processor_set_voiceprint(p, a.data(), a.size()) != QEL_SUCCESS) {
    state.SkipWithError("the model takes no voiceprint of 192 values");
  }
  const std::vector<float> input = noise(kRate * 4);
  std::vector<float> buf(block);
  std::size_t at = 0, calls = 0;
  for (auto _ : state) {
    if (every_call) {
      const std::vector<float>& v = ++calls % 2 ? b : a;
      qel_processor_set_voiceprint(p, v.data(), v.size());
    }
    if (at + block > input.size()) at = 0;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), block, buf.begin());
    at += block;
    if (qel_processor_process(p, buf.data(), block) != QEL_SUCCESS) {
      state.SkipWithError("process failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  const double hop_seconds = static_cast<double>(block) / kRate;
  state.counters["rtf"] = benchmark::Counter(
      hop_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  qel_processor_destroy(p);
  qel_model_destroy(model);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("Processor/dfn", BM_Processor, "QEL_BENCH_DFN", false, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Processor/tse", BM_Processor, "QEL_BENCH_TSE", true, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Processor/tse_new_voiceprint", BM_Processor, "QEL_BENCH_TSE", true,
                               true)
      ->Unit(benchmark::kMicrosecond);
  if (const char* hidden = std::getenv("QEL_BENCH_TSE_HIDDEN"); hidden && *hidden) {
    benchmark::RegisterBenchmark("Processor/tse_hidden", BM_Processor, "QEL_BENCH_TSE_HIDDEN", true,
                                 false)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
