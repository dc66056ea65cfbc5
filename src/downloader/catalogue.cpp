/*
 * Chooses the catalogue's base URL, the environment first and the compiled-in default second, and
 * passes it on only when it ends in a slash, so that relative paths can be appended to it as plain
 * text.
 */
#include "downloader/catalogue.h"

#include <cstdlib>

#ifndef QEL_DEFAULT_CATALOGUE_URL
#define QEL_DEFAULT_CATALOGUE_URL ""
#endif

namespace qel::downloader {

const char* default_catalogue_url() { return QEL_DEFAULT_CATALOGUE_URL; }

Result<std::string, DownloadError> catalogue_base_url() {
  const char* value = std::getenv(kCatalogueUrlVariable);
  // getenv gives null for an unset variable, which std::string must not receive.
  std::string url = value != nullptr ? value : "";
  if (url.empty()) url = default_catalogue_url();
  if (url.empty()) {
    return make_err(DownloadError::manifest_download(
        std::string("no model catalogue is configured (set ") + kCatalogueUrlVariable +
        " to its base URL, or build with -D" + kCatalogueUrlVariable + "=URL)"));
  }
  if (url.back() != '/') {
    return make_err(DownloadError::manifest_download("the catalogue base URL \"" + url +
                                                     "\" does not end with \"/\""));
  }
  return url;
}

}  // namespace qel::downloader
