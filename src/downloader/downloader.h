// Fetches a model file by identifier from the catalogue into a directory, verified by its
// SHA-256. Blocking and stateless: the manifest is read anew at every call, any number of
// calls may run at once, nothing is retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "downloader/checksum.h"
#include "downloader/download_error.h"
#include "downloader/http_get.h"

namespace qel::downloader {

// The manifest is refused beyond this size, with or without a length header.
inline constexpr std::uint64_t kMaxManifestBytes = 10 * 1024 * 1024;
// A model file whose entry gives no `size` is refused beyond this many bytes; one that gives
// it, beyond its size. Either way the transfer stops there, before the checksum.
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{1} << 30;

struct DownloadOptions {
  // Called while the model file arrives; returning false abandons the download
  // (ModelFileDownload, nothing left behind).
  Progress progress;
  // The limit for entries without a size (tests lower it).
  std::uint64_t max_model_bytes = kMaxModelBytes;
};

// The path of the verified model file: `download_dir` joined with the entry's filename
// (relative when `download_dir` is). An existing file with the right checksum is kept
// without downloading; otherwise the body goes to a temporary file of a unique name beside
// the target, hashed as it is written, and replaces the target by rename only once its
// checksum matches. A body longer than the entry's size (or max_model_bytes) is a
// ModelFileDownload failure. The first plain-http catalogue of the process is warned about
// on stderr.
Result<std::filesystem::path, DownloadError> download(std::string_view model_id,
                                                      const std::filesystem::path& download_dir,
                                                      const DownloadOptions& options = {});

// The temporary file's name before its unique suffix: the target with its extension
// replaced by "download" (dir/m.qelmodel -> dir/m.download).
std::filesystem::path temporary_stem(const std::filesystem::path& target);

}  // namespace qel::downloader
