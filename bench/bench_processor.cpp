// process() per 10 ms block at 48 kHz through the identity model: the engine's own cost per
// block (re-blocking, dry delay, STFT and inverse, mix) with the network doing nothing. The
// bypass run is the peer measured alongside: only the rings and the delay line.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/aligned_buffer.h"
#include "qel/qel.h"

namespace {

void put_varint(std::vector<std::uint8_t>& b, std::uint64_t v) {
  if (v < 251) {
    b.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  b.push_back(252);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t crc(const std::vector<std::uint8_t>& b) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

// A container with the identity network and Identity metadata (48 kHz, fft 960, hop 480).
std::vector<std::uint8_t> identity_container() {
  const std::vector<std::uint8_t> section = {8,   'i', 'd', 'e', 'n', 't', 'i',
                                             't', 'y', 0,   0,   0,   1,   4};
  std::size_t header_len = 0;
  for (;;) {
    std::vector<std::uint8_t> body;
    for (int i = 0; i < 4; ++i)
      body.push_back(static_cast<std::uint8_t>(section.size() >> (8 * i)));
    body.insert(body.end(), section.begin(), section.end());
    const std::size_t used = 6 + header_len + section.size();
    // Padding, then a data region of 64 bytes.
    for (std::size_t i = 0; i < (64 - used % 64) % 64 + 64; ++i) body.push_back(0);
    std::vector<std::uint8_t> header = {0x5B, 0x7E, 0x2D, 0x91, 0xE4};
    put_varint(header, 6);
    put_varint(header, body.size());
    put_varint(header, crc(body));
    put_varint(header, crc(header));
    if (header.size() != header_len) {
      header_len = header.size();
      continue;
    }
    std::vector<std::uint8_t> file = {static_cast<std::uint8_t>(header_len), 0};
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
  }
}

struct Fixture {
  qel::AlignedBuffer<std::uint8_t> bytes;
  QelModelHandle model = nullptr;
  QelProcessorHandle processor = nullptr;
  QelProcessorContextHandle context = nullptr;

  Fixture(std::size_t block, bool variable, bool bypass) {
    const auto file = identity_container();
    bytes.reset(file.size());
    std::memcpy(bytes.data(), file.data(), file.size());
    if (qel_model_create_from_buffer(&model, bytes.data(), bytes.size()) != QEL_SUCCESS ||
        qel_processor_create(&processor, model, nullptr) != QEL_SUCCESS ||
        qel_processor_initialize(processor, 48000, block, variable) != QEL_SUCCESS ||
        qel_processor_context_create(&context, processor) != QEL_SUCCESS ||
        qel_processor_context_set_parameter(context, QEL_PROCESSOR_PARAMETER_BYPASS,
                                            bypass ? 1.0f : 0.0f) != QEL_SUCCESS) {
      std::abort();
    }
  }
  ~Fixture() {
    qel_processor_context_destroy(context);
    qel_processor_destroy(processor);
    qel_model_destroy(model);
  }
};

void run(benchmark::State& state, bool bypass) {
  const auto block = static_cast<std::size_t>(state.range(0));
  Fixture f(block, state.range(1) != 0, bypass);
  std::vector<float> audio(block);
  for (std::size_t i = 0; i < block; ++i) audio[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
  for (auto _ : state) {
    if (qel_processor_process(f.processor, audio.data(), block) != QEL_SUCCESS) std::abort();
    benchmark::DoNotOptimize(audio.data());
    benchmark::ClobberMemory();
  }
  // Real-time factor: seconds of audio per second of processing.
  state.counters["rt_factor"] = benchmark::Counter(static_cast<double>(block) / 48000.0,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProcessIdentity48k(benchmark::State& state) { run(state, false); }
void BM_BypassIdentity48k(benchmark::State& state) { run(state, true); }

// {block, variable}: the optimal 480, a re-blocked 512 and a variable 512.
BENCHMARK(BM_ProcessIdentity48k)
    ->Args({480, 0})
    ->Args({512, 0})
    ->Args({512, 1})
    ->MinWarmUpTime(0.2);
BENCHMARK(BM_BypassIdentity48k)->Args({480, 0})->Args({512, 0})->MinWarmUpTime(0.2);

}  // namespace

BENCHMARK_MAIN();
