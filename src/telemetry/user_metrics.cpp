/*
 * Turns the aggregates of the audio path into metric batches and keeps the counter totals between
 * them. A collection takes the aggregate from the reader, adds its counts to the totals and
 * appends the points; the export result is then reported through exported(). That report must come
 * before the next collection, since pending_ns_ and the sent totals describe only the latest
 * batch. Gauges are not kept: they come from the aggregate just taken.
 */
#include "telemetry/user_metrics.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "common/env.h"

namespace qel::telemetry {

namespace {

using K = InstrumentKind;

// The table order is the recording order of a collection.
enum Index : std::size_t {
  kOutputDelay,
  kProcessed,
  kSampleRate,
  kChannels,
  kFrameSize,
  kEnhancementLevel,
  kBypass,
  kVadCreated,
  kRealtimeViolations,
  kDurationAvg,
  kDurationMax,
  kSpeechDuration,
  kInputClipping,
  kOutputClipping,
  kSnr,
};

// Entries must stay in the order of Index, whose values are the positions here. The flag after the
// kind selects int_value or double_value in the encoders, so it must be true for what gauge() or
// counter_point() records and false for gauge_real().
const std::array<Instrument, 15> kInstruments = {{
    {"processor.output_delay", K::Gauge, true, "",
     "Algorithmic delay introduced by the enhancement model, measured in samples."},
    {"usage.processed", K::Gauge, true, "ms",
     "Cumulative duration of audio processed this session."},
    {"audio.sample_rate", K::Gauge, true, "Hz",
     "Sample rate of the audio stream configured for this session."},
    {"audio.channels", K::Gauge, true, "", "Number of audio channels configured for this session."},
    {"audio.frame_size", K::Gauge, true, "{samples}",
     "Number of samples per processing block configured for this session."},
    {"processor.enhancement_level", K::Gauge, false, "",
     "Current enhancement strength on a scale from 0.0 to 1.0."},
    {"processor.bypass", K::Gauge, true, "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing "
     "active)."},
    {"processor.vad_created", K::Gauge, true, "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, "
     "0 = any other model)."},
    {"experimental.processor.realtime_violations", K::Counter, true, "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating "
     "real-time budget overruns."},
    {"experimental.processor.process_duration_avg", K::Gauge, false, "ns",
     "Average wall-clock time spent inside process() per call over the last export interval."},
    {"experimental.processor.process_duration_max", K::Gauge, true, "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export "
     "interval."},
    {"experimental.vad.speech_duration", K::Gauge, true, "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity "
     "detector. Reported for dedicated VAD models only; always zero for enhancement and bypass "
     "models."},
    {"experimental.audio.input_clipping_samples", K::Counter, true, "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
    {"experimental.audio.output_clipping_samples", K::Counter, true, "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 "
     "(full-scale clipping) after enhancement."},
    {"experimental.audio.snr", K::Gauge, false, "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and "
     "enhanced signal. Not reported during bypass."},
}};

// Clamps because a plain cast of a larger value would turn negative: 2^63 becomes 2^63 - 1.
std::int64_t as_int(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

void gauge(MetricBatch& batch, std::size_t i, std::uint64_t v) {
  // The point refers to the static table entry, which outlives the batch.
  batch.points.push_back({&kInstruments[i], as_int(v), 0.0});
}
void gauge_real(MetricBatch& batch, std::size_t i, double v) {
  batch.points.push_back({&kInstruments[i], 0, v});
}

// Which counter slot an instrument uses.
std::size_t counter_slot(std::size_t i) {
  // Any other index falls to slot 2, so a further counter needs its own case here and a larger
  // counters_ array.
  return i == kRealtimeViolations ? 0 : i == kInputClipping ? 1 : 2;
}

}  // namespace

const std::array<Instrument, 15>& UserMetrics::instruments() { return kInstruments; }

Attributes resource_from_env() {
  Attributes out;
  if (std::optional<std::string> v = env_var("OTEL_RESOURCE_ATTRIBUTES")) {
    for (auto& [k, value] : parse_key_value_list(*v)) {
      // Dropped here because the SDK's own service.name is put at the front below, and the key
      // should appear once.
      if (k != "service.name") out.emplace_back(std::move(k), std::move(value));
    }
  }
  out.emplace(out.begin(), "service.name", kServiceName);
  return out;
}

std::string generate_session_id() {
  std::random_device device;
  // Draws unsigned values because the standard does not allow a character type for this
  // distribution.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (unsigned char& v : b) v = static_cast<unsigned char>(byte(device));
  // Replaces the high four bits: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits to 10, so the fourth group of the text starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, four dashes and the terminator.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// Any temporality other than Cumulative is handled as delta. acked_ns_ begins at the session
// start, so the first delta window reaches back to it.
UserMetrics::UserMetrics(const SessionIdentity& identity, Temporality temporality,
                         std::uint64_t start_ns)
    : resource_(resource_from_env()),
      attributes_{{"session.id", identity.session_id},
                  {"sdk.version", kSdkVersion},
                  {"model.id", identity.model_id.empty() ? "unknown" : identity.model_id}},
      delta_(temporality != Temporality::Cumulative),
      start_ns_(start_ns),
      acked_ns_(start_ns) {}

void UserMetrics::add_counter(CounterState& c, std::uint64_t added) {
  // On overflow the builtin stores the wrapped sum, which is then replaced by the maximum.
  if (__builtin_add_overflow(c.total, added, &c.total)) {
    c.total = std::numeric_limits<std::uint64_t>::max();
  }
  // Set even when added is 0, so a counter gets a point with value 0 once an aggregate was taken.
  c.recorded = true;
}

void UserMetrics::counter_point(std::size_t i, MetricBatch& batch) {
  CounterState& c = counters_[counter_slot(i)];
  if (!c.recorded) return;
  // Noted so that exported() acknowledges exactly the total this batch carries.
  c.sent = c.total;
  // With a total of 12 and 9 acknowledged, delta sends 3 and cumulative sends 12.
  batch.points.push_back({&kInstruments[i], as_int(delta_ ? c.total - c.acked : c.total), 0.0});
}

MetricBatch UserMetrics::collect(SharedReader& reader, std::uint64_t now_ns) {
  MetricBatch batch;
  batch.resource = resource_;
  batch.scope = kMeterName;
  batch.attributes = attributes_;
  batch.time_ns = now_ns;
  // A delta window starts where the last delivered one ended, so after a failed export the next
  // window also covers the time of the counts sent again.
  batch.sum_start_ns = delta_ ? acked_ns_ : start_ns_;
  batch.sum_temporality = delta_ ? SumTemporality::Delta : SumTemporality::Cumulative;
  pending_ns_ = now_ns;

  // The next take no longer returns these calls. Their counts outlive a failed export in the
  // totals, but the average, maximum and signal-to-noise ratio of this interval do not.
  const std::optional<OpenTelemetryData> taken = reader.take();
  if (!taken) {
    // Nothing recorded: only the sums that carry a value from earlier collections appear.
    for (std::size_t i : {kRealtimeViolations, kInputClipping, kOutputClipping}) {
      // Sends undelivered counts again for delta and repeats the totals for cumulative;
      // counter_point() skips the rest.
      counter_point(i, batch);
    }
    return batch;
  }
  const OpenTelemetryData& d = *taken;
  add_counter(counters_[counter_slot(kRealtimeViolations)], d.realtime_violations);
  add_counter(counters_[counter_slot(kInputClipping)], d.input_clipping);
  add_counter(counters_[counter_slot(kOutputClipping)], d.output_clipping);
  // The order of the instrument table.
  gauge(batch, kOutputDelay, d.output_delay);
  gauge(batch, kProcessed, d.processed_duration_ms);
  gauge(batch, kSampleRate, d.sample_rate);
  gauge(batch, kChannels, 1);  // the engine processes one channel
  gauge(batch, kFrameSize, d.block_size);
  gauge_real(batch, kEnhancementLevel, d.enhancement_level);
  gauge(batch, kBypass, d.bypass);
  gauge(batch, kVadCreated, d.dedicated_vad);
  counter_point(kRealtimeViolations, batch);
  // Guards the division; take() already returns nothing for an aggregate without calls.
  if (d.calls > 0) {
    gauge_real(batch, kDurationAvg,
               static_cast<double>(d.total_time_ns) / static_cast<double>(d.calls));
  }
  if (d.max_time_ns != 0) gauge(batch, kDurationMax, d.max_time_ns);
  gauge(batch, kSpeechDuration, d.speech_duration_ms);
  counter_point(kInputClipping, batch);
  counter_point(kOutputClipping, batch);
  // Energies of 100 and 1 give 20 dB. A signal energy of 0 gives minus infinity, which the
  // isfinite check drops.
  if (d.noise_energy > 0.0) {
    const double snr = 10.0 * std::log10(d.signal_energy / d.noise_energy);
    if (std::isfinite(snr)) gauge_real(batch, kSnr, snr);
  }
  return batch;
}

void UserMetrics::exported(bool ok) {
  // Cumulative points need no acknowledgement. After a failed delta export the state stays as it
  // is, so the next batch includes the same counts.
  if (!delta_ || !ok) return;
  for (CounterState& c : counters_) {
    c.acked = c.sent;
    // Straight after a collection the total equals what was sent, so this clears the flag and an
    // interval without calls adds no point for the counter.
    c.recorded = c.total != c.acked;
  }
  acked_ns_ = pending_ns_;
}

}  // namespace qel::telemetry
