// Where the model catalogue is: a base URL ending in "/", read at every call.
#pragma once

#include <string>

#include "common/result.h"
#include "downloader/download_error.h"

namespace qel::downloader {

inline constexpr const char* kCatalogueUrlVariable = "QEL_MODEL_CATALOGUE_URL";

// The base URL this build uses when the variable is unset (empty when none was configured).
const char* default_catalogue_url();

// The variable's value when it is set and not empty, else the build's default. A value that
// does not end in "/", or no value at all, is a ManifestDownload failure saying so.
Result<std::string, DownloadError> catalogue_base_url();

}  // namespace qel::downloader
