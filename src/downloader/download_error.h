// Failures of a model download. Each carries the text that callers show as the details.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace qel::downloader {

struct DownloadError {
  enum class Kind {
    Io,
    ManifestDownload,
    ManifestParse,
    ModelNotFound,
    VersionNotFound,
    ModelFileDownload,
    ChecksumMismatch,
  };

  Kind kind;
  std::string text;

  static DownloadError io(const std::error_code& error);
  static DownloadError io(std::string_view description);
  static DownloadError manifest_download(std::string_view description);
  static DownloadError manifest_parse(std::string_view description);
  static DownloadError model_not_found(std::string_view model_id);
  static DownloadError version_not_found(std::string_view model_id, unsigned version);
  static DownloadError model_file_download(std::string_view description);
  static DownloadError checksum_mismatch();
};

// The operating system's description of `error`, with its number.
std::string os_description(const std::error_code& error);

}  // namespace qel::downloader
