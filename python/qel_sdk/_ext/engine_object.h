// Creation of an engine object from a model, the same for every class that owns one.
#pragma once

#include <optional>

#include "errors.h"
#include "model.h"
#include "otel_config.h"
#include "qel/qel.h"

namespace qel::py {

// Records the integration identifier, copies the telemetry settings (a session identifier
// holding a NUL raises InternalError before anything is created) and calls
// `create(&handle, model_handle, telemetry_record_or_null)`, raising for its code.
template <class Handle, class Create>
Handle create_engine_object(PyModel& model, const PyOtelConfig* otel, Create create) {
  qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_PY);
  std::optional<OtelSettings> settings;
  if (otel != nullptr) settings.emplace(*otel);
  QelOtelConfig record{};
  if (settings) record = settings->record();
  Handle handle = nullptr;
  auto borrow = model.borrow.shared();
  check(create(&handle, model.handle, settings ? &record : nullptr));
  return handle;
}

}  // namespace qel::py
