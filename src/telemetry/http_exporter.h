// OTLP over HTTP: one POST per export, run by the telemetry thread's transfer loop.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "telemetry/config.h"
#include "telemetry/metric_batch.h"

namespace qel::telemetry {

// One request in flight: the handle, its header list and the body it sends from.
class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* handle() const { return easy_; }
  // Delivered: the transfer completed with a 2xx answer.
  bool delivered(CURLcode result) const;

 private:
  friend class OtlpHttpExporter;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

class OtlpHttpExporter {
 public:
  explicit OtlpHttpExporter(ExporterConfig config) : config_(std::move(config)) {}

  // The request for a batch, ready to add to a multi handle; nothing when it cannot be set up.
  std::unique_ptr<Transfer> prepare(const MetricBatch& batch) const;

  const ExporterConfig& config() const { return config_; }

 private:
  ExporterConfig config_;
};

// The gzip member of a body; nothing if zlib fails.
bool gzip_compress(const std::string& in, std::string& out);

}  // namespace qel::telemetry
