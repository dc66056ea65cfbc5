/*
 * Starts and ends the telemetry of one instance. The start builds a channel, keeps its writer and
 * gives its reader to the ExportSession, which it then hands to the shared executor; the
 * destructor gives that session back for the final export.
 */
#include "telemetry/session.h"

#include <algorithm>

#include "telemetry/executor.h"

namespace qel::telemetry {

TelemetrySession::Started TelemetrySession::start(const SessionSettings& settings,
                                                  const std::string& model_id, bool dedicated_vad) {
  OpenTelemetryConfig config = OpenTelemetryConfig::default_from_env();
  config.apply(settings);
  if (!config.enable) return {};
  ExporterConfigResult exporter = exporter_config_from_env();
  if (!exporter.config) return {};
  TelemetryExecutor* executor = TelemetryExecutor::shared(nullptr);
  // Only this return sets failed; the two before it mean that export is off.
  if (executor == nullptr) return {nullptr, true};

  SessionIdentity identity;
  identity.session_id = config.session_id ? *config.session_id : generate_session_id();
  identity.model_id = model_id;
  auto [writer, reader] = make_telemetry_channel(dedicated_vad);
  UserMetrics metrics(identity, exporter.config->temporality, unix_time_ns());
  const auto period = std::min(config.export_interval, kMaxExportInterval);

  std::unique_ptr<TelemetrySession> s(new TelemetrySession);
  s->writer_ = std::move(writer);
  // Moves exporter.config away, so the temporality had to be read for the metrics before this.
  s->export_ = std::make_shared<ExportSession>(
      std::move(reader), std::move(metrics), OtlpHttpExporter(std::move(*exporter.config)), period);
  s->executor_ = executor;
  s->snr_speech_threshold_ = config.snr_speech_threshold;
  executor->start(s->export_);
  return {std::move(s), false};
}

TelemetrySession::~TelemetrySession() {
  // Fetched first because export_ is moved from on the next line.
  const std::shared_ptr<SessionEnd> end = export_->end;
  if (executor_->finish(std::move(export_))) end->wait_for(kFinalExportWait);
}

}  // namespace qel::telemetry
