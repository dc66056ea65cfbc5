// The audio path's side of telemetry: per-call timing, folding and lock-free publication.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dsp/triple_buffer.h"
#include "telemetry/call_statistics.h"
#include "telemetry/telemetry_data.h"

namespace qel::telemetry {

// Writer end of one instance's aggregate channel; used by the audio thread only.
class TelemetryWriter {
 public:
  TelemetryWriter(dsp::TripleBufferWriter<OpenTelemetryData> writer, bool dedicated_vad)
      : writer_(std::move(writer)), dedicated_vad_(dedicated_vad) {}

  // Folds one call into what the reader will take next. Lock- and allocation-free: the reader
  // either took the last aggregate (this call starts a new one) or not (this call continues it).
  void publish(const CallReport& report, std::uint64_t elapsed_ns);

 private:
  dsp::TripleBufferWriter<OpenTelemetryData> writer_;
  OpenTelemetryData last_{};  // the last published aggregate, kept since the reader may hold it
  bool dedicated_vad_ = false;
};

// Reader end: the export side takes the aggregate of the calls since its previous take. The
// mutex only orders readers among themselves (the periodic export and the final flush).
class SharedReader {
 public:
  explicit SharedReader(dsp::TripleBufferReader<OpenTelemetryData> reader)
      : reader_(std::move(reader)) {}

  // Nothing when no call was published since the previous take.
  std::optional<OpenTelemetryData> take();

 private:
  std::mutex mutex_;
  dsp::TripleBufferReader<OpenTelemetryData> reader_;
};

std::pair<std::unique_ptr<TelemetryWriter>, std::shared_ptr<SharedReader>> make_telemetry_channel(
    bool dedicated_vad);

// Opened at the start of a process call, finished at its end. Inert without a writer.
class TelemetryUpdater {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TelemetryUpdater(TelemetryWriter* writer)
      : writer_(writer), start_(writer != nullptr ? Clock::now() : Clock::time_point{}) {}

  void finish(const CallReport& report) const {
    if (writer_ == nullptr) return;
    const auto elapsed = Clock::now() - start_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    writer_->publish(report, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  }

 private:
  TelemetryWriter* writer_;
  Clock::time_point start_;
};

}  // namespace qel::telemetry
