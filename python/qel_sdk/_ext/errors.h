// Engine error codes to the module's exception classes: the one table lives in errors.cpp.
// Exception objects are created only with the interpreter lock held; work that fails without
// the lock carries the code back and converts it afterwards.
#pragma once

#include <string_view>

#include "binding.h"
#include "qel/qel.h"

namespace qel::py {

// Looks up the exception classes in the module that defines them. Called once at start-up.
void init_errors(nb::handle errors_module);

// The exception object for a non-zero code (UnknownError for codes outside the table). A refused
// model's message carries `detail` when one is given.
nb::object error_for_code(QelErrorCode code, const char* detail = nullptr);
// Sets and throws the exception for `code`.
[[noreturn]] void raise_code(QelErrorCode code, const char* detail = nullptr);
// Raises for any code other than QEL_SUCCESS, with the engine's detail of the call that just
// failed on this thread.
inline void check(QelErrorCode code) {
  if (code != QEL_SUCCESS) raise_code(code, qel_get_last_error_detail());
}

// ModelDownloadError for a download failure with the downloader's text `details`.
nb::object download_error(std::string_view details);
// Sets and throws `error` (an exception instance).
[[noreturn]] void raise_error(nb::handle error);

}  // namespace qel::py
