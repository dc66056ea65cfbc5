// The one table from internal failures to the codes of the C interface.
#pragma once

#include "common/failure.h"
#include "qel/qel.h"
#include "qelmodel/error.h"

namespace qel::api {

QelErrorCode to_error_code(FailureKind kind) noexcept;
QelErrorCode to_error_code(model::ErrorKind kind) noexcept;
inline QelErrorCode to_error_code(const model::Error& error) noexcept {
  return to_error_code(error.kind);
}
inline QelErrorCode status_code(const EngineStatus& status) noexcept {
  return status.ok() ? QEL_SUCCESS : to_error_code(status.error());
}

}  // namespace qel::api
