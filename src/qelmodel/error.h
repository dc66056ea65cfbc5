// Failures of container decoding and model loading.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <utility>

namespace qel::model {

enum class ErrorKind {
  Unaligned,           // buffer address not a multiple of 64
  UnsupportedVersion,  // format version other than 6
  BadMagic,
  LengthMismatch,
  HeaderChecksum,
  BodyChecksum,
  Decode,  // any malformed value; message says which
  Encode,  // internal failure measuring the header-checksum field
  Io,      // file open / stat / map (file loading only)
};

struct Error {
  ErrorKind kind = ErrorKind::Decode;
  std::string message;
  std::uint32_t found_version = 0;  // UnsupportedVersion
  std::uint64_t missing_bytes = 0;  // Decode: premature end of data

  static Error decode(std::string msg, std::uint64_t missing = 0) {
    return Error{ErrorKind::Decode, std::move(msg), 0, missing};
  }
};

inline constexpr std::uint32_t kCompatibleModelVersion = 6;
inline constexpr std::size_t kContainerAlignment = 64;

}  // namespace qel::model
