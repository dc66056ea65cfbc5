/*
 * Picks the base URL for catalogue requests, taking the environment variable first and the
 * compiled-in default second, and turns a missing or unterminated URL into an error with a
 * readable text. The plain-http warning is separate from that lookup: the caller passes it the URL
 * it got, and a process-wide flag holds it to one line.
 */
#include "downloader/catalogue.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#ifndef QEL_DEFAULT_CATALOGUE_URL
#define QEL_DEFAULT_CATALOGUE_URL ""
#endif

namespace qel::downloader {

const char* default_catalogue_url() { return QEL_DEFAULT_CATALOGUE_URL; }

namespace {

std::atomic<bool> plain_http_warned{false};

// The scheme is compared without regard to case, as the transfer treats it.
bool is_plain_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
    // behaviour.
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

void warn_if_plain_http(std::string_view base_url) {
  // The scheme is tested first, so an https URL leaves the flag unset. exchange returns the
  // earlier value, so of several threads arriving together just one prints.
  if (!is_plain_http(base_url) || plain_http_warned.exchange(true)) return;
  // The URL itself is left out: it may carry credentials.
  std::fputs(
      "qel_sdk: warning: the model catalogue is plain http; its manifest and checksums can be "
      "altered in transit, use https\n",
      stderr);
}

namespace detail {
void reset_plain_http_warning() { plain_http_warned.store(false); }
}  // namespace detail

Result<std::string, DownloadError> catalogue_base_url() {
  const char* value = std::getenv(kCatalogueUrlVariable);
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
