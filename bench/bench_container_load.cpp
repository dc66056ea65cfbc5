// Loading a model container: the cost should be the two CRC-32 passes over the file plus
// decoding the section, so zlib's CRC over the same bytes is the peer measured alongside.
//
//   QEL_BENCH_MODEL=path/to/10MB.qelmodel bench_container_load
// (bench/run_benchmarks.sh writes the file with bench/make_bench_model.py.)
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "qelmodel/model.h"
#include "qelmodel/model_storage.h"

namespace {

const char* model_path() {
  const char* p = std::getenv("QEL_BENCH_MODEL");
  return p != nullptr ? p : "build/bench/bench10.qelmodel";
}

const qel::AlignedBuffer<std::uint8_t>& model_bytes() {
  static qel::AlignedBuffer<std::uint8_t> buf = [] {
    std::ifstream f(model_path(), std::ios::binary);
    std::vector<char> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    qel::AlignedBuffer<std::uint8_t> b(v.size());
    std::copy(v.begin(), v.end(), b.data());
    return b;
  }();
  return buf;
}

void BM_FromSlice(benchmark::State& state) {
  const auto& b = model_bytes();
  if (b.empty()) {
    state.SkipWithError("no model file; set QEL_BENCH_MODEL");
    return;
  }
  for (auto _ : state) {
    auto m = qel::model::Model::from_slice({b.data(), b.size()});
    if (!m.ok()) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_FromSlice)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: what the loader cannot avoid, one CRC-32 over every byte.
void BM_Crc32Peer(benchmark::State& state) {
  const auto& b = model_bytes();
  for (auto _ : state) {
    uLong c = crc32(0L, b.data(), static_cast<uInt>(b.size()));
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Crc32Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the file: read into an owned buffer, decode, free (page cache warm after the first
// iteration).
void BM_FromFile(benchmark::State& state) {
  const std::size_t size = model_bytes().size();
  for (auto _ : state) {
    auto s = qel::model::ModelStorage::from_file(model_path());
    if (!s.ok()) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
