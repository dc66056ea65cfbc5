// One instance's telemetry: the writer its audio path publishes into and the export session on
// the telemetry thread. Destroying it asks for the final export.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "telemetry/call_statistics.h"
#include "telemetry/config.h"
#include "telemetry/updater.h"

namespace qel::telemetry {

struct ExportSession;
class TelemetryExecutor;

// How long destroying an instance waits for its final export to be answered.
inline constexpr std::chrono::milliseconds kFinalExportWait{1000};
// Longer export intervals are exported every minute.
inline constexpr std::chrono::milliseconds kMaxExportInterval{60'000};

class TelemetrySession {
 public:
  struct Started {
    std::unique_ptr<TelemetrySession> session;  // null: export is off for this instance
    bool failed = false;                        // the telemetry thread could not be started
  };
  // Export on (environment, then settings) starts a session on the shared executor. An exporter
  // that cannot be built (unsupported protocol or compression) leaves export off.
  static Started start(const SessionSettings& settings, const std::string& model_id,
                       bool dedicated_vad);

  TelemetrySession(const TelemetrySession&) = delete;
  TelemetrySession& operator=(const TelemetrySession&) = delete;
  ~TelemetrySession();

  TelemetryWriter* writer() const { return writer_.get(); }
  float snr_speech_threshold() const { return snr_speech_threshold_; }

 private:
  TelemetrySession() = default;

  std::unique_ptr<TelemetryWriter> writer_;
  std::shared_ptr<ExportSession> export_;
  TelemetryExecutor* executor_ = nullptr;
  float snr_speech_threshold_ = kDefaultSnrThreshold;
};

}  // namespace qel::telemetry
