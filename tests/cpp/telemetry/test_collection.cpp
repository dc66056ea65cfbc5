// The audio path's aggregate: what each take of the reader covers, and the lock-free hand-over
// under a concurrent reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "telemetry/updater.h"

namespace qel::telemetry {
namespace {

CallReport call(std::uint64_t input_clipping = 0, double speech = 0.0, double noise = 0.0) {
  CallReport r;
  r.call.input_clipping = input_clipping;
  r.call.output_clipping = 2 * input_clipping;
  r.call.speech_energy = speech;
  r.call.noise_energy = noise;
  r.sample_rate = 48000;
  r.block_size = 480;  // a 10 ms budget
  return r;
}

TEST(TelemetryChannel, EachTakeCoversTheCallsSinceThePreviousOne) {
  auto [writer, reader] = make_telemetry_channel(false);
  EXPECT_FALSE(reader->take()) << "nothing published yet";

  writer->publish(call(1), 100);
  ASSERT_TRUE(reader->take());
  writer->publish(call(2), 200);
  const auto second = reader->take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->calls, 1u);
  EXPECT_EQ(second->input_clipping, 2u);
  EXPECT_EQ(second->max_time_ns, 200u);
  EXPECT_FALSE(reader->take()) << "an interval without calls yields nothing";

  CallReport last = call(3, 2.0, 0.5);
  last.processed_ms = 70;
  last.speech_ms = 20;
  last.output_delay = 960;
  last.enhancement_level = 0.25f;
  last.bypass = true;
  writer->publish(call(1, 1.0, 0.25), 300);
  writer->publish(call(1), 11'000'000);  // over the 10 ms budget
  writer->publish(last, 500);
  const auto three = reader->take();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->calls, 3u);
  EXPECT_EQ(three->total_time_ns, 300u + 11'000'000u + 500u);
  EXPECT_EQ(three->max_time_ns, 11'000'000u);
  EXPECT_EQ(three->realtime_violations, 1u);
  EXPECT_EQ(three->input_clipping, 5u);
  EXPECT_EQ(three->output_clipping, 10u);
  EXPECT_DOUBLE_EQ(three->signal_energy, 3.0);
  EXPECT_DOUBLE_EQ(three->noise_energy, 0.75);
  // Cumulative and configuration fields are those of the newest call.
  EXPECT_EQ(three->processed_duration_ms, 70u);
  EXPECT_EQ(three->speech_duration_ms, 20u);
  EXPECT_EQ(three->output_delay, 960u);
  EXPECT_FLOAT_EQ(three->enhancement_level, 0.25f);
  EXPECT_EQ(three->bypass, 1u);
  EXPECT_EQ(three->sample_rate, 48000u);
  EXPECT_EQ(three->dedicated_vad, 0u);
}

TEST(TelemetryChannel, BudgetIsTheBlockDuration) {
  EXPECT_EQ(call_budget_ns(48000, 480), 10'000'000u);
  EXPECT_EQ(call_budget_ns(44100, 441), 10'000'000u);
  EXPECT_EQ(call_budget_ns(16000, 1), 62'500u);
  auto [writer, reader] = make_telemetry_channel(true);
  writer->publish(call(), 10'000'000);  // exactly the budget is not a violation
  const auto d = reader->take();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->realtime_violations, 0u);
  EXPECT_EQ(d->dedicated_vad, 1u);
}

// A reader taking as fast as it can while the writer publishes: no call is lost or counted
// twice, whatever the interleaving.
TEST(TelemetryChannel, ConcurrentTakesLoseNoCall) {
  auto [writer, reader] = make_telemetry_channel(false);
  constexpr std::uint64_t kCalls = 200'000;
  std::atomic<bool> done{false};
  std::uint64_t calls = 0, clipped = 0, time = 0;
  std::thread consumer([&, r = reader] {
    while (!done.load(std::memory_order_acquire)) {
      if (auto d = r->take()) {
        calls += d->calls;
        clipped += d->input_clipping;
        time += d->total_time_ns;
      }
    }
  });
  for (std::uint64_t i = 0; i < kCalls; ++i) writer->publish(call(1), 3);
  done.store(true, std::memory_order_release);
  consumer.join();
  if (auto d = reader->take()) {
    calls += d->calls;
    clipped += d->input_clipping;
    time += d->total_time_ns;
  }
  EXPECT_EQ(calls, kCalls);
  EXPECT_EQ(clipped, kCalls);
  EXPECT_EQ(time, 3 * kCalls);
}

}  // namespace
}  // namespace qel::telemetry
