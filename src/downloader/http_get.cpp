#include "downloader/http_get.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

namespace qel::downloader {

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kLowSpeedSeconds = 30;
constexpr int kMaxRedirects = 5;
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr const char* kUserAgent = "qel-sdk/0.22.0";

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool is_http(std::string_view url) {
  return has_scheme(url, "http://") || has_scheme(url, "https://");
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct Transfer {
  BodySink* sink = nullptr;
  const GetOptions* options = nullptr;
  CURL* curl = nullptr;
  bool http = false;
  bool hop_checked = false;  // status of this hop looked at
  bool discard = false;      // body of a redirect
  bool stopped = false;      // by the sink or the progress callback
  std::uint64_t received = 0;
  std::string status_line;
  std::string url;
  std::string failure;
};

std::string status_failure(const Transfer& t, long code) {
  std::string status = std::to_string(code);
  // "HTTP/1.1 404 Not Found": keep the code and the reason.
  const std::size_t space = t.status_line.find(' ');
  if (space != std::string::npos && space + 1 < t.status_line.size()) {
    status = t.status_line.substr(space + 1);
  }
  return "HTTP status " + status + " (" + t.url + ")";
}

std::string too_large(std::uint64_t max_body) {
  return "response body exceeds " + std::to_string(max_body) + " bytes";
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    t.status_line.assign(line);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.hop_checked) {
    t.hop_checked = true;
    if (t.http) {
      long code = 0;
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 300 && code < 400) {
        t.discard = true;
      } else if (code < 200 || code >= 300) {
        t.failure = status_failure(t, code);
        return 0;
      }
    }
  }
  if (t.discard) return n;
  const std::uint64_t max_body = t.options->max_body;
  if (max_body != 0 && (t.received > max_body || n > max_body - t.received)) {
    t.failure = too_large(max_body);
    return 0;
  }
  t.received += n;
  try {
    if (!t.sink->write(data, n)) {
      t.stopped = true;
      return 0;
    }
  } catch (...) {
    t.failure = "out of memory";
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.discard || !t.options->progress) return 0;
  bool go_on = false;
  try {
    go_on = t.options->progress(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
  } catch (...) {
  }
  if (go_on) return 0;
  t.stopped = true;
  return 1;
}

std::string curl_failure(CURLcode code, const char* detail, const std::string& url) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0' && text != detail) text += std::string(": ") + detail;
  return text + " (" + url + ")";
}

}  // namespace

GetResult http_get(const std::string& url, BodySink& sink, const GetOptions& options) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {GetResult::Status::Failed, "cannot create an HTTP client"};
  CURL* h = curl.get();
  char detail[CURL_ERROR_SIZE];
  Transfer t;
  t.sink = &sink;
  t.options = &options;
  t.curl = h;

  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  if (cert_file != nullptr && cert_file[0] != '\0') {
    // The named file is the whole trust store.
    curl_easy_setopt(h, CURLOPT_CAINFO, cert_file);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A limit beyond curl's signed range (a manifest may give any size) is left to on_body.
  if (options.max_body != 0 &&
      options.max_body <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  }
  if (options.progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  t.url = url;
  for (int redirects = 0;; ++redirects) {
    t.http = is_http(t.url);
    t.hop_checked = false;
    t.discard = false;
    t.status_line.clear();
    detail[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    const CURLcode rc = curl_easy_perform(h);
    if (t.stopped) return {GetResult::Status::Stopped, {}};
    if (!t.failure.empty()) return {GetResult::Status::Failed, t.failure};
    if (rc == CURLE_FILESIZE_EXCEEDED)
      return {GetResult::Status::Failed, too_large(options.max_body)};
    if (rc != CURLE_OK) return {GetResult::Status::Failed, curl_failure(rc, detail, t.url)};
    if (!t.http) return {};
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) return {};
    const char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (code < 300 || code >= 400 || location == nullptr) {
      return {GetResult::Status::Failed, status_failure(t, code)};
    }
    if (redirects == kMaxRedirects) {
      return {GetResult::Status::Failed,
              "too many redirects (more than " + std::to_string(kMaxRedirects) + ") (" + url + ")"};
    }
    const std::string next = location;
    if (!is_http(next)) {
      return {GetResult::Status::Failed, "refusing redirect to " + next + " (" + t.url + ")"};
    }
    if (has_scheme(t.url, "https://") && !has_scheme(next, "https://")) {
      return {GetResult::Status::Failed,
              "refusing redirect from https to http: " + next + " (" + t.url + ")"};
    }
    t.url = next;
  }
}

}  // namespace qel::downloader
