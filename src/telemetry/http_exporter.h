// OTLP over HTTP: one POST per export, started by the telemetry thread's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/config.h"
#include "telemetry/http_client.h"
#include "telemetry/metric_batch.h"

namespace qel::telemetry {

// One request: it runs on a thread of its own, so that the telemetry thread never waits on a
// collector; the loop looks at it, gives it up at its deadline or when a final export
// replaces it, and never joins it.
class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Gives the request up if it still runs.
  ~Transfer();

  // Starts the request; `ended` runs on the request's thread as its last step, after every
  // use of the HTTP and TLS libraries. False when no thread can be started.
  bool start(std::function<void()> ended);
  bool finished() const;
  // Delivered: finished with a 2xx answer.
  bool delivered() const;
  // Stops the request from waiting on its connection any longer; it then ends on its own.
  void abandon();
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  struct State;  // shared with the request's thread

 private:
  friend class OtlpHttpExporter;
  http::Url url_;
  std::optional<http::Proxy> proxy_;
  http::ClientOptions client_options_;
  httplib::Headers headers_;
  std::string content_type_;
  std::string body_;
  std::chrono::milliseconds timeout_{0};
  std::chrono::steady_clock::time_point deadline_{};
  std::shared_ptr<State> state_;
};

class OtlpHttpExporter {
 public:
  explicit OtlpHttpExporter(ExporterConfig config) : config_(std::move(config)) {}

  // The request for a batch, ready to start; nothing when it cannot be set up (an endpoint that
  // is not an http or https URL, a malformed proxy setting, a failure to compress).
  std::unique_ptr<Transfer> prepare(const MetricBatch& batch) const;

  const ExporterConfig& config() const { return config_; }

 private:
  ExporterConfig config_;
};

// The gzip member of a body; nothing if zlib fails.
bool gzip_compress(const std::string& in, std::string& out);

}  // namespace qel::telemetry
