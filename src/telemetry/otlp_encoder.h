// The OTLP metrics export request for one batch, as protobuf bytes or as OTLP/JSON text.
#pragma once

#include <string>

#include "telemetry/metric_batch.h"

namespace qel::telemetry {

// ExportMetricsServiceRequest with one resource, one scope and one point per metric.
std::string encode_protobuf(const MetricBatch& batch);
std::string encode_json(const MetricBatch& batch);

}  // namespace qel::telemetry
