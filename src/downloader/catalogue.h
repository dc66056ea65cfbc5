// Where the model catalogue is: a base URL ending in "/", read at every call.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "downloader/download_error.h"

namespace qel::downloader {

inline constexpr const char* kCatalogueUrlVariable = "QEL_MODEL_CATALOGUE_URL";

// The base URL this build uses when the variable is unset (empty when none was configured).
const char* default_catalogue_url();

// The variable's value when it is set and not empty, else the build's default. A value that
// does not end in "/", or no value at all, is a ManifestDownload failure saying so.
Result<std::string, DownloadError> catalogue_base_url();

// Writes one warning to stderr the first time in this process that `base_url` is plain http:
// the checksums come with the manifest, so whoever can alter the traffic can swap both.
void warn_if_plain_http(std::string_view base_url);

namespace detail {
// Lets the next plain-http catalogue be warned about again (tests).
void reset_plain_http_warning();
}  // namespace detail

}  // namespace qel::downloader
