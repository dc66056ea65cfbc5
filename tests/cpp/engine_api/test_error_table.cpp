// The codes are public and must never change; the guard keeps exceptions inside the library.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "engine_api/boundary.h"
#include "engine_api/error_table.h"

namespace {

using qel::FailureKind;
using qel::model::ErrorKind;

TEST(ErrorTable, EngineFailureKinds) {
  // The codes are written as plain numbers on purpose: with the constants' names, renumbering a
  // constant would go unnoticed here.
  const std::pair<FailureKind, QelErrorCode> table[] = {
      {FailureKind::ParameterOutOfRange, 2},
      {FailureKind::NotInitialized, 3},
      {FailureKind::AudioConfigUnsupported, 4},
      {FailureKind::AudioConfigMismatch, 5},
      {FailureKind::Internal, 7},
      {FailureKind::ModelTypeUnsupported, 105},
      {FailureKind::ModelInvalid, 100},
  };
  for (auto [kind, code] : table) {
    EXPECT_EQ(qel::api::to_error_code(kind), code) << static_cast<int>(kind);
  }
  // A value outside the enumeration falls back to 7, the code of an internal failure.
  EXPECT_EQ(qel::api::to_error_code(static_cast<FailureKind>(99)), 7u);
}

TEST(ErrorTable, ContainerErrorKinds) {
  // Alignment, version and file errors keep codes of their own; the other six kinds share 100, so
  // a caller cannot tell them apart by code.
  const std::pair<ErrorKind, QelErrorCode> table[] = {
      {ErrorKind::Unaligned, 104},
      {ErrorKind::UnsupportedVersion, 101},
      {ErrorKind::Io, 103},
      {ErrorKind::BadMagic, 100},
      {ErrorKind::LengthMismatch, 100},
      {ErrorKind::HeaderChecksum, 100},
      {ErrorKind::BodyChecksum, 100},
      {ErrorKind::Decode, 100},
      {ErrorKind::Encode, 100},
  };
  for (auto [kind, code] : table) {
    EXPECT_EQ(qel::api::to_error_code(kind), code) << static_cast<int>(kind);
  }
}

TEST(Boundary, EveryExceptionBecomesInternalError) {
  // The bodies cover the library's own fatal error, two standard exceptions and a thrown int,
  // which a handler for std::exception alone would miss. The return types are spelled out because
  // bodies without a return statement would otherwise deduce void.
  const std::function<QelErrorCode()> throwers[] = {
      []() -> QelErrorCode { qel::fatal("broken invariant"); },
      []() -> QelErrorCode { throw std::bad_alloc(); },
      []() -> QelErrorCode { throw std::runtime_error("other"); },
      []() -> QelErrorCode { throw 42; },
  };
  for (const auto& body : throwers) {
    EXPECT_EQ(qel::api::guard(body), QEL_INTERNAL_ERROR);
    EXPECT_EQ(qel::api::guard_value<const char*>(nullptr,
                                                 [&] {
                                                   body();
                                                   // Never reached, since each body throws; it gives
                                                   // the lambda its return type. The caller must
                                                   // receive the fallback, nullptr.
                                                   return "unreachable";
                                                 }),
              nullptr);
    EXPECT_NO_THROW(qel::api::guard_void(body));
  }
  // Without an exception the guard passes the body's code through, even when that code is an
  // error.
  EXPECT_EQ(qel::api::guard([]() -> QelErrorCode { return QEL_MODEL_INVALID; }), QEL_MODEL_INVALID);
}

}  // namespace
