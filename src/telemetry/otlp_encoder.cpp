/*
 * Turns one MetricBatch into an OTLP export request, as protobuf or as JSON. The protobuf path
 * works from the inside out: a nested message is finished in its own ProtoWriter, then its length
 * and bytes are copied into the parent. The JSON path appends to a single string from the outside
 * in, so the braces and commas of the helpers must fit those of their callers. Both choose sum or
 * gauge by the instrument's kind, and the integer or double value by its integer flag, so a change
 * to one path usually needs its counterpart in the other.
 */
#include "telemetry/otlp_encoder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qel::telemetry {

namespace {

// ---- protobuf wire format: only the few field types the export request uses ----

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2 };

class ProtoWriter {
 public:
  // Writes seven bits per byte, lowest group first, with the high bit set while more bytes follow.
  // 300 becomes 0xac 0x02, and 0 still gives one byte because the last append is unconditional.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // The field number sits above three type bits: field 7 with kLength is (7 << 3) | 2 = 58, one
  // byte.
  void tag(std::uint32_t field, WireType type) { varint((field << 3) | type); }
  void uint_field(std::uint32_t field, std::uint64_t v) {
    tag(field, kVarint);
    varint(v);
  }
  void fixed64_field(std::uint32_t field, std::uint64_t v) {
    tag(field, kFixed64);
    // Shifting out the low byte first gives the little-endian order of the wire format on any
    // host.
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void double_field(std::uint32_t field, double v) {
    std::uint64_t bits = 0;
    // Copies the bit pattern; a cast would convert the value to an integer.
    std::memcpy(&bits, &v, sizeof bits);
    fixed64_field(field, bits);
  }
  void bytes_field(std::uint32_t field, std::string_view v) {
    tag(field, kLength);
    varint(v.size());
    out_.append(v);
  }
  // Nested messages are built in a writer of their own, then written length-prefixed.
  void message_field(std::uint32_t field, const ProtoWriter& m) { bytes_field(field, m.out_); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// KeyValue { key = 1; AnyValue value = 2 }, AnyValue { string_value = 1 }.
ProtoWriter key_value(const std::pair<std::string, std::string>& kv) {
  ProtoWriter value;
  value.bytes_field(1, kv.second);
  ProtoWriter m;
  m.bytes_field(1, kv.first);
  m.message_field(2, value);
  return m;
}

// NumberDataPoint { start_time_unix_nano = 2; time_unix_nano = 3; as_double = 4; as_int = 6
// (sfixed64); attributes = 7 }.
ProtoWriter data_point(const MetricBatch& batch, const MetricPoint& p) {
  ProtoWriter m;
  // Only a counter has a start time, the beginning of the window its sum covers.
  if (p.instrument->kind == InstrumentKind::Counter) m.fixed64_field(2, batch.sum_start_ns);
  m.fixed64_field(3, batch.time_ns);
  if (p.instrument->integer) {
    // The cast keeps the two's complement bits, so -1 goes out as eight 0xff bytes.
    m.fixed64_field(6, static_cast<std::uint64_t>(p.int_value));
  } else {
    m.double_field(4, p.double_value);
  }
  for (const auto& kv : batch.attributes) m.message_field(7, key_value(kv));
  return m;
}

// Metric { name = 1; description = 2; unit = 3; gauge = 5 | sum = 7 }; Gauge { data_points = 1 };
// Sum { data_points = 1; aggregation_temporality = 2; is_monotonic = 3 }.
ProtoWriter metric(const MetricBatch& batch, const MetricPoint& p) {
  ProtoWriter data;
  data.message_field(1, data_point(batch, p));
  const bool sum = p.instrument->kind == InstrumentKind::Counter;
  if (sum) {
    // The enum's number goes on the wire unchanged, so the values of SumTemporality must stay
    // those of OTLP.
    data.uint_field(2, static_cast<std::uint64_t>(batch.sum_temporality));
    data.uint_field(3, 1);
  }
  ProtoWriter m;
  m.bytes_field(1, p.instrument->name);
  m.bytes_field(2, p.instrument->description);
  // An empty unit is left out, which a protobuf reader sees as the default empty string;
  // json_metric writes the empty string instead.
  if (*p.instrument->unit != '\0') m.bytes_field(3, p.instrument->unit);
  m.message_field(sum ? 7 : 5, data);
  return m;
}

// ---- OTLP/JSON: lowerCamelCase names, 64-bit integers as strings, enums as numbers ----

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up, as in UTF-8 text, would be negative and be escaped
    // as control characters below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  out += '"';
}

void json_attributes(std::string& out, const Attributes& attributes) {
  out += "\"attributes\":[";
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"key\":";
    json_string(out, attributes[i].first);
    out += ",\"value\":{\"stringValue\":";
    json_string(out, attributes[i].second);
    out += "}}";
  }
  out += ']';
}

void json_double(std::string& out, double v) {
  char text[32];
  // 17 significant digits let a double be read back unchanged. JSON has no NaN or infinity, so
  // these are written as 0.
  std::snprintf(text, sizeof text, "%.17g", std::isfinite(v) ? v : 0.0);
  out += text;
}

void json_metric(std::string& out, const MetricBatch& batch, const MetricPoint& p) {
  const bool sum = p.instrument->kind == InstrumentKind::Counter;
  out += "{\"name\":";
  json_string(out, p.instrument->name);
  out += ",\"description\":";
  json_string(out, p.instrument->description);
  out += ",\"unit\":";
  json_string(out, p.instrument->unit);
  out += sum ? ",\"sum\":{" : ",\"gauge\":{";
  out += "\"dataPoints\":[{";
  json_attributes(out, batch.attributes);
  if (sum) out += ",\"startTimeUnixNano\":\"" + std::to_string(batch.sum_start_ns) + "\"";
  out += ",\"timeUnixNano\":\"" + std::to_string(batch.time_ns) + "\"";
  if (p.instrument->integer) {
    out += ",\"asInt\":\"" + std::to_string(p.int_value) + "\"";
  } else {
    out += ",\"asDouble\":";
    json_double(out, p.double_value);
  }
  out += "}]";
  if (sum) {
    out +=
        ",\"aggregationTemporality\":" + std::to_string(static_cast<int>(batch.sum_temporality)) +
        ",\"isMonotonic\":true";
  }
  out += "}}";
}

}  // namespace

// ExportMetricsServiceRequest { resource_metrics = 1 }; ResourceMetrics { resource = 1;
// scope_metrics = 2 }; Resource { attributes = 1 }; ScopeMetrics { scope = 1; metrics = 2 };
// InstrumentationScope { name = 1 }.
std::string encode_protobuf(const MetricBatch& batch) {
  ProtoWriter resource;
  for (const auto& kv : batch.resource) resource.message_field(1, key_value(kv));
  ProtoWriter scope;
  scope.bytes_field(1, batch.scope);
  ProtoWriter scope_metrics;
  scope_metrics.message_field(1, scope);
  for (const MetricPoint& p : batch.points) scope_metrics.message_field(2, metric(batch, p));
  ProtoWriter resource_metrics;
  // message_field copies the bytes, so resource and scope_metrics must be complete here; later
  // additions to them would not reach the request.
  resource_metrics.message_field(1, resource);
  resource_metrics.message_field(2, scope_metrics);
  ProtoWriter request;
  request.message_field(1, resource_metrics);
  return request.take();
}

std::string encode_json(const MetricBatch& batch) {
  std::string out = "{\"resourceMetrics\":[{\"resource\":{";
  json_attributes(out, batch.resource);
  out += "},\"scopeMetrics\":[{\"scope\":{\"name\":";
  json_string(out, batch.scope);
  out += "},\"metrics\":[";
  for (std::size_t i = 0; i < batch.points.size(); ++i) {
    if (i > 0) out += ',';
    json_metric(out, batch, batch.points[i]);
  }
  // Closes the metrics array, then the object and array of scopeMetrics, those of resourceMetrics,
  // and the root object.
  out += "]}]}]}";
  return out;
}

}  // namespace qel::telemetry
