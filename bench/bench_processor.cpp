// process() per 10 ms block at 48 kHz through the identity model: the engine's own cost per
// block (re-blocking, dry delay, STFT and inverse, mix) with the network doing nothing. The
// bypass run is the peer measured alongside: only the rings and the delay line.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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

  Fixture(std::size_t block, bool variable, bool bypass, const QelOtelConfig* otel = nullptr) {
    const auto file = identity_container();
    bytes.reset(file.size());
    std::memcpy(bytes.data(), file.data(), file.size());
    if (qel_model_create_from_buffer(&model, bytes.data(), bytes.size()) != QEL_SUCCESS ||
        qel_processor_create(&processor, model, otel) != QEL_SUCCESS ||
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

// A loopback port that completes connections but never reads or answers: every export hangs
// until its time-out.
int hanging_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Export off (0), on with every export refused (1), on with every export hanging (2): the same
// 10 ms blocks, the worst single block reported beside the mean.
void BM_ProcessIdentity48kTelemetry(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  int port = 9;
  const int listener = mode == 2 ? hanging_listener(port) : -1;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1/metrics";
  ::setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", endpoint.c_str(), 1);
  const QelOtelConfig otel{mode != 0, "bench", 100};
  {
    Fixture f(480, false, false, &otel);
    std::vector<float> audio(480);
    for (std::size_t i = 0; i < 480; ++i) audio[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    std::int64_t worst = 0;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      if (qel_processor_process(f.processor, audio.data(), 480) != QEL_SUCCESS) std::abort();
      const auto ns = (std::chrono::steady_clock::now() - t0).count();
      worst = std::max<std::int64_t>(worst, ns);
      benchmark::DoNotOptimize(audio.data());
      benchmark::ClobberMemory();
    }
    state.counters["worst_block_ns"] = static_cast<double>(worst);
  }
  ::unsetenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT");
  if (listener >= 0) ::close(listener);
}
BENCHMARK(BM_ProcessIdentity48kTelemetry)->Arg(0)->Arg(1)->Arg(2)->Arg(0)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
