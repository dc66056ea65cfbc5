/*
 * Builds the downloader's error values, each a kind for code to branch on and a finished sentence
 * for people to read. The factories with a variable part go through make, which joins a fixed
 * prefix to the detail; system errors are first turned into text by os_description.
 */
#include "downloader/download_error.h"

namespace qel::downloader {

namespace {

// Copies both views into the new string, so callers may pass temporaries, as model_not_found does.
DownloadError make(DownloadError::Kind kind, std::string_view prefix, std::string_view rest) {
  std::string text(prefix);
  text.append(rest);
  return DownloadError{kind, std::move(text)};
}

}  // namespace

// On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string os_description(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

DownloadError DownloadError::io(const std::error_code& error) { return io(os_description(error)); }

DownloadError DownloadError::io(std::string_view description) {
  return make(Kind::Io, "I/O error: ", description);
}

DownloadError DownloadError::manifest_download(std::string_view description) {
  return make(Kind::ManifestDownload, "Failed to download manifest: ", description);
}

DownloadError DownloadError::manifest_parse(std::string_view description) {
  return make(Kind::ManifestParse, "Failed to parse manifest: ", description);
}

DownloadError DownloadError::model_not_found(std::string_view model_id) {
  return make(Kind::ModelNotFound, "Model `", std::string(model_id) + "` not found in manifest");
}

DownloadError DownloadError::version_not_found(std::string_view model_id, unsigned version) {
  // For the model "m" and version 3 the text is "Model `m` missing compatible version v3".
  return make(Kind::VersionNotFound, "Model `",
              std::string(model_id) + "` missing compatible version v" + std::to_string(version));
}

DownloadError DownloadError::model_file_download(std::string_view description) {
  return make(Kind::ModelFileDownload, "Failed to download model file: ", description);
}

DownloadError DownloadError::checksum_mismatch() {
  return DownloadError{Kind::ChecksumMismatch, "Checksum mismatch for downloaded model"};
}

}  // namespace qel::downloader
