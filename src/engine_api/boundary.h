// The C boundary: every qel_ function body runs inside one of these guards, so no exception
// (a broken invariant, a failed allocation, anything else) unwinds into the caller.
#pragma once

#include <new>
#include <utility>

#include "common/failure.h"
#include "common/failure_detail.h"
#include "qel/qel.h"

namespace qel::api {

// Runs a body returning a QelErrorCode; any exception becomes InternalError. Each call starts
// with no failure detail; a broken invariant leaves its message as the detail.
template <class F>
QelErrorCode guard(F&& body) noexcept {
  clear_failure_detail();
  try {
    return std::forward<F>(body)();
  } catch (const Fatal& e) {
    try {
      set_failure_detail(e.what());
    } catch (...) {
    }
    return QEL_INTERNAL_ERROR;
  } catch (const std::bad_alloc&) {
    return QEL_INTERNAL_ERROR;
  } catch (...) {
    return QEL_INTERNAL_ERROR;
  }
}

// Runs a body returning a value; any exception yields the fallback.
template <class T, class F>
T guard_value(T fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return fallback;
  }
}

// Runs a body returning nothing; any exception is swallowed (destroy functions cannot report).
template <class F>
void guard_void(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
  }
}

}  // namespace qel::api

// Null check of a handle, input or output pointer: the first thing every function does.
#define QEL_REQUIRE_NON_NULL(ptr) \
  do {                            \
    if ((ptr) == nullptr) {       \
      return QEL_NULL_POINTER;    \
    }                             \
  } while (0)
