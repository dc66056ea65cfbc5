// What each collection records, under both temporalities, across failed exports.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>

#include "telemetry/http_exporter.h"
#include "telemetry/user_metrics.h"

namespace qel::telemetry {
namespace {

// Builds a consistent 10 ms call: 160 samples at 16000 Hz last 10 ms. Only the clipping count
// varies, so each test can follow one counter by its sums.
CallReport call(std::uint64_t clipped) {
  CallReport r;
  r.call.input_clipping = clipped;
  r.sample_rate = 16000;
  r.block_size = 160;
  r.processed_ms = 10;
  return r;
}

// Keeps integer instruments only, keyed by name, so a floating-point point never shows up here. If
// a name occurred twice, the later point would win.
std::map<std::string, std::int64_t> ints(const MetricBatch& b) {
  std::map<std::string, std::int64_t> out;
  for (const MetricPoint& p : b.points) {
    if (p.instrument->integer) out[p.instrument->name] = p.int_value;
  }
  return out;
}

TEST(UserMetrics, CumulativeCountersKeepTheirTotalsAndIdleIntervalsRecordNoGauge) {
  auto [writer, reader] = make_telemetry_channel(false);
  UserMetrics m({"s", ""}, Temporality::Cumulative, 1000);
  EXPECT_TRUE(m.collect(*reader, 2000).points.empty()) << "no call yet";

  writer->publish(call(3), 5);
  MetricBatch first = m.collect(*reader, 3000);
  EXPECT_EQ(first.points.size(), 15u - 1u) << "all but the ratio, which needs noise energy";
  EXPECT_EQ(first.points.front().instrument->name, std::string("processor.output_delay"));
  EXPECT_EQ(ints(first)["experimental.audio.input_clipping_samples"], 3);
  EXPECT_EQ(first.attributes[2], (std::pair<std::string, std::string>{"model.id", "unknown"}));
  EXPECT_EQ(first.sum_start_ns, 1000u);
  // A failed export must not disturb a cumulative total: the 3 stays in the sum and is reported
  // again below.
  m.exported(false);

  // Idle: the sums go on, no gauge is recorded again.
  MetricBatch idle = m.collect(*reader, 4000);
  // Just the three sums remain out of the 14 points of the first collection.
  EXPECT_EQ(idle.points.size(), 3u);
  EXPECT_EQ(ints(idle)["experimental.audio.input_clipping_samples"], 3);
  m.exported(true);

  writer->publish(call(4), 5);
  MetricBatch next = m.collect(*reader, 5000);
  // 3 + 4: the total runs from the start time, whatever the exports in between did.
  EXPECT_EQ(ints(next)["experimental.audio.input_clipping_samples"], 7);
  EXPECT_EQ(next.sum_temporality, SumTemporality::Cumulative);
}

TEST(UserMetrics, DeltaCountersResendWhatAFailedExportDidNotDeliver) {
  auto [writer, reader] = make_telemetry_channel(false);
  UserMetrics m({"s", "model"}, Temporality::Delta, 1000);
  writer->publish(call(3), 5);
  MetricBatch a = m.collect(*reader, 2000);
  EXPECT_EQ(a.sum_temporality, SumTemporality::Delta);
  EXPECT_EQ(ints(a)["experimental.audio.input_clipping_samples"], 3);
  // Under delta temporality the failure keeps both the count of 3 and the interval's start, so the
  // next batch covers 1000 to 3000.
  m.exported(false);

  writer->publish(call(4), 5);
  MetricBatch b = m.collect(*reader, 3000);
  EXPECT_EQ(ints(b)["experimental.audio.input_clipping_samples"], 7) << "3 undelivered + 4";
  EXPECT_EQ(b.sum_start_ns, 1000u);
  m.exported(true);

  EXPECT_TRUE(m.collect(*reader, 4000).points.empty()) << "delivered, nothing new";
  // The empty collection still closes its interval: the next delta starts at 4000, not at 3000
  // where the last delivered batch ended.
  m.exported(true);
  writer->publish(call(1), 5);
  MetricBatch c = m.collect(*reader, 5000);
  EXPECT_EQ(ints(c)["experimental.audio.input_clipping_samples"], 1);
  EXPECT_EQ(c.sum_start_ns, 4000u);
}

TEST(UserMetrics, RatioOnlyWithNoiseEnergy) {
  auto [writer, reader] = make_telemetry_channel(false);
  UserMetrics m({"s", ""}, Temporality::Cumulative, 0);
  CallReport r = call(0);
  r.call.speech_energy = 100.0;
  r.call.noise_energy = 1.0;
  writer->publish(r, 5);
  const MetricBatch b = m.collect(*reader, 1);
  ASSERT_EQ(b.points.back().instrument->name, std::string("experimental.audio.snr"));
  // The ratio is in decibels: 10 * log10(100 / 1) = 20.
  EXPECT_DOUBLE_EQ(b.points.back().double_value, 20.0);
}

TEST(Gzip, RoundTrip) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "metric " + std::to_string(i);
  std::string packed;
  ASSERT_TRUE(gzip_compress(body, packed));
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  std::string unpacked(body.size() + 16, '\0');
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format only, so a bare zlib
  // stream would fail.
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  z.avail_out = static_cast<uInt>(unpacked.size());
  // Z_FINISH inflates everything in one call, which needs room for the whole output. Z_STREAM_END
  // also means that the checksum and length in the gzip trailer matched.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the 16 spare bytes, so the comparison checks the length as well as the content.
  unpacked.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(unpacked, body);
}

}  // namespace
}  // namespace qel::telemetry
