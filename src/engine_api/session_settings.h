// The per-instance telemetry settings of a C caller, as the engine keeps them.
#pragma once

#include <string>

#include "qel/qel.h"
#include "telemetry/call_statistics.h"

namespace qel::api {

inline telemetry::SessionSettings session_settings(const QelOtelConfig* config) {
  telemetry::SessionSettings s;
  if (config == nullptr) return s;
  s.enable = config->enable;
  if (config->session_id != nullptr) s.session_id = std::string(config->session_id);
  s.export_interval_ms = config->export_interval_ms;
  return s;
}

}  // namespace qel::api
