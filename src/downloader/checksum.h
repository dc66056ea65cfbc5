// SHA-256 of model files, fed in pieces so a file is never held whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "downloader/download_error.h"

namespace qel::downloader {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; the digest cannot be fed afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `expected` spells `hex_digest` (same length, ASCII case ignored).
bool digest_matches(std::string_view hex_digest, std::string_view expected);

// Whether the SHA-256 of the file at `path` is `expected`; Io when it cannot be read.
Result<bool, DownloadError> checksum_matches(const std::filesystem::path& path,
                                             std::string_view expected);

}  // namespace qel::downloader
