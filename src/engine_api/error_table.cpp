/*
 * Turns the two internal failure enums into codes of the C interface, one overload for engine
 * failures and one for model errors. Engine kinds map one to one, while several model kinds fold
 * into a single code. Neither switch has a default label, so a compiler can warn about an
 * unhandled enumerator, and the return after each switch covers values outside the list.
 */
#include "engine_api/error_table.h"

namespace qel::api {

QelErrorCode to_error_code(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::ParameterOutOfRange:
      return QEL_PARAMETER_OUT_OF_RANGE;
    case FailureKind::NotInitialized:
      return QEL_NOT_INITIALIZED;
    case FailureKind::AudioConfigUnsupported:
      return QEL_AUDIO_CONFIG_UNSUPPORTED;
    case FailureKind::AudioConfigMismatch:
      return QEL_AUDIO_CONFIG_MISMATCH;
    case FailureKind::Internal:
      return QEL_INTERNAL_ERROR;
    case FailureKind::ModelTypeUnsupported:
      return QEL_MODEL_TYPE_UNSUPPORTED;
    case FailureKind::ModelInvalid:
      return QEL_MODEL_INVALID;
  }
  // A kind added without a code of its own.
  return QEL_INTERNAL_ERROR;
}

QelErrorCode to_error_code(model::ErrorKind kind) noexcept {
  switch (kind) {
    case model::ErrorKind::Unaligned:
      return QEL_MODEL_DATA_UNALIGNED;
    case model::ErrorKind::UnsupportedVersion:
      return QEL_MODEL_VERSION_UNSUPPORTED;
    case model::ErrorKind::Io:
      return QEL_FILE_SYSTEM_ERROR;
    // These six share one code, so a C caller cannot tell a checksum mismatch from a decoding
    // failure.
    case model::ErrorKind::BadMagic:
    case model::ErrorKind::LengthMismatch:
    case model::ErrorKind::HeaderChecksum:
    case model::ErrorKind::BodyChecksum:
    case model::ErrorKind::Decode:
    case model::ErrorKind::Encode:
      return QEL_MODEL_INVALID;
  }
  return QEL_MODEL_INVALID;
}

}  // namespace qel::api
