// The OtelConfig class: per-instance telemetry settings, a plain value object. Constructors of
// engine objects read it once, at creation; later changes do not reach existing objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding.h"
#include "qel/qel.h"

namespace qel::py {

struct PyOtelConfig {
  bool enable = false;
  std::optional<std::string> session_id;  // UTF-8, may hold a NUL (refused at creation)
  std::uint32_t export_interval_ms = 0;
};

// Telemetry settings copied out of an OtelConfig, owning the session identifier text.
class OtelSettings {
 public:
  // Copies the current values. A session identifier holding a NUL cannot reach the engine
  // (it takes NUL-terminated text): raises InternalError, before anything is created.
  explicit OtelSettings(const PyOtelConfig& config);

  // The engine record; it points into this object, so it lives no longer than it.
  QelOtelConfig record() const {
    return QelOtelConfig{enable_, session_id_ ? session_id_->c_str() : nullptr,
                         export_interval_ms_};
  }

 private:
  bool enable_;
  std::optional<std::string> session_id_;
  std::uint32_t export_interval_ms_;
};

// Defines OtelConfig on `m`.
void bind_otel_config(nb::module_& m);

// An OtelConfig argument or None (nullptr); TypeError naming the argument otherwise.
const PyOtelConfig* optional_otel_config_arg(PyObject* obj, const char* name);

}  // namespace qel::py
