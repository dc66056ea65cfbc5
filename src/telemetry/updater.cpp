#include "telemetry/updater.h"

namespace qel::telemetry {

void TelemetryWriter::publish(const CallReport& report, std::uint64_t elapsed_ns) {
  // The candidate for the state seen: this call alone once the reader took the last aggregate,
  // else that aggregate continued. last_ changes only after the swap succeeded, since a retry
  // may need it again.
  OpenTelemetryData published;
  writer_.publish_with([&](OpenTelemetryData& slot, bool taken) {
    published = fold_call(taken ? nullptr : &last_, report, elapsed_ns, dedicated_vad_);
    slot = published;
  });
  last_ = published;
}

std::optional<OpenTelemetryData> SharedReader::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!reader_.update()) return std::nullopt;
  const OpenTelemetryData& d = reader_.front();
  // The record in the middle slot at creation counts no call.
  if (d.calls == 0) return std::nullopt;
  return d;
}

std::pair<std::unique_ptr<TelemetryWriter>, std::shared_ptr<SharedReader>> make_telemetry_channel(
    bool dedicated_vad) {
  auto [writer, reader] = dsp::make_triple_buffer<OpenTelemetryData>({}, {}, {});
  return {std::make_unique<TelemetryWriter>(std::move(writer), dedicated_vad),
          std::make_shared<SharedReader>(std::move(reader))};
}

}  // namespace qel::telemetry
