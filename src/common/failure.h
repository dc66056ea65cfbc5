// Failure kinds of the engine and the one exception type for broken invariants.
#pragma once

#include <stdexcept>
#include <string>

#include "common/result.h"

namespace qel {

// Value-level failures of the engine; engine_api maps them to codes with one table.
enum class FailureKind {
  ParameterOutOfRange,
  NotInitialized,
  AudioConfigUnsupported,
  AudioConfigMismatch,
  Internal,
  ModelTypeUnsupported,
  ModelInvalid,
};

template <class T>
using EngineResult = Result<T, FailureKind>;
using EngineStatus = Status<FailureKind>;

// A broken internal invariant. Thrown, caught at the C boundary, reported as InternalError.
class Fatal : public std::logic_error {
 public:
  explicit Fatal(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void fatal(const std::string& what) { throw Fatal(what); }

}  // namespace qel

// Checks an internal invariant; the message is the fixed text of the broken requirement.
#define QEL_CHECK(cond, msg)   \
  do {                         \
    if (!(cond)) {             \
      ::qel::fatal(msg);       \
    }                          \
  } while (0)
