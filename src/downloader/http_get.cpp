/*
 * Fetches one URL into a BodySink, from the local file system or over http and https. http_get
 * loops over hops: each request either ends with a result or yields the next URL, which must pass
 * the redirect rules before it is requested. File reads and http bodies both pass through
 * Receiving::take, which applies the size limit, feeds the sink and reports progress. The reason a
 * transfer ended is kept in Receiving and turned into the result afterwards.
 */
#include "downloader/http_get.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "telemetry/http_client.h"

namespace qel::downloader {

namespace {

constexpr std::int64_t kConnectTimeoutMs = 10'000;
// A transfer below 1 byte/s for 30 s fails: the socket waits end after 30 s without a byte,
// and every 30 s of body must bring at least as many bytes as seconds passed.
constexpr std::int64_t kStallTimeoutMs = 30'000;
constexpr std::chrono::seconds kLowSpeedWindow{30};
constexpr std::uint64_t kLowSpeedBytesPerSecond = 1;
constexpr int kMaxRedirects = 5;
constexpr std::size_t kFileReadBytes = 512 * 1024;
constexpr const char* kUserAgent = "qel-sdk/0.22.0";

using http::has_scheme;

bool is_http(std::string_view url) {
  return has_scheme(url, "http://") || has_scheme(url, "https://");
}

std::string too_large(std::uint64_t max_body) {
  return "response body exceeds " + std::to_string(max_body) + " bytes";
}

std::string with_url(const std::string& text, const std::string& url) {
  return text + " (" + url + ")";
}

// A write to a socket the peer closed raises SIGPIPE in the calling thread; the caller's
// thread keeps its signal disposition, so the signal is held back for the call and a
// SIGPIPE it raised is taken off again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // Noted before the signal is blocked: a SIGPIPE already pending belongs to the caller, and the
    // destructor then leaves it in place.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // A zero timeout makes this a poll that takes the signal off without waiting. It has to
        // come before the old mask is restored, since unblocking would deliver a signal still
        // pending.
        const timespec none{};
        while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// The state of one transfer. It ends early in two ways: `stopped` when the sink or the progress
// callback declined, `failure` with a text for everything else.
struct Receiving {
  using Clock = std::chrono::steady_clock;

  BodySink* sink = nullptr;
  const GetOptions* options = nullptr;
  std::uint64_t received = 0;
  // Stays 0 while the length is unknown, and is passed to the progress callback like that.
  std::uint64_t total = 0;
  bool stopped = false;
  std::string failure;
  Clock::time_point window_start = Clock::now();
  std::uint64_t window_bytes = 0;

  // Counts n bytes and judges the window once 30 s have passed: 20 bytes after 31 s fail, 40 bytes
  // pass and start a new window. It runs only when data arrives, so complete silence is left to
  // the socket timeout.
  bool fast_enough(std::size_t n) {
    window_bytes += n;
    const Clock::time_point now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - window_start);
    if (elapsed < kLowSpeedWindow) return true;
    if (window_bytes < static_cast<std::uint64_t>(elapsed.count()) * kLowSpeedBytesPerSecond) {
      failure = "transfer below " + std::to_string(kLowSpeedBytesPerSecond) + " byte/s for " +
                std::to_string(kLowSpeedWindow.count()) + " s";
      return false;
    }
    window_start = now;
    window_bytes = 0;
    return true;
  }

  bool take(const char* data, std::size_t n) {
    const std::uint64_t max_body = options->max_body;
    // Written as a subtraction so that a huge n cannot wrap the sum; the first comparison keeps
    // the subtraction itself from going below zero. With a limit of 100 and 90 received, 10 more
    // bytes pass and 11 are refused before the sink sees them.
    if (max_body != 0 && (received > max_body || n > max_body - received)) {
      failure = too_large(max_body);
      return false;
    }
    received += n;
    try {
      if (!sink->write(data, n)) {
        stopped = true;
        return false;
      }
    } catch (...) {
      // An exception from the sink ends here as a failure instead of unwinding through the HTTP
      // client that called back.
      failure = "out of memory";
      return false;
    }
    if (options->progress) {
      // False beforehand, so a callback that throws counts as one that asked to stop.
      bool go_on = false;
      try {
        go_on = options->progress(received, total);
      } catch (...) {
      }
      if (!go_on) {
        stopped = true;
        return false;
      }
    }
    return true;
  }
};

GetResult finished(const Receiving& r) {
  // Stopped covers a refusing sink as well as the progress callback; download() tells them apart
  // by asking its temporary file for an error.
  if (r.stopped) return {GetResult::Status::Stopped, {}};
  if (!r.failure.empty()) return {GetResult::Status::Failed, r.failure};
  return {};
}

// "file://" [host] path: the host may be empty or localhost; the path is percent-decoded.
GetResult file_get(const std::string& url, BodySink& sink, const GetOptions& options) {
  std::string_view rest = std::string_view(url).substr(7);
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (slash == std::string_view::npos || (!host.empty() && host != "localhost")) {
    return {GetResult::Status::Failed, with_url("malformed file:// URL", url)};
  }
  std::string path;
  for (std::size_t i = slash; i < rest.size(); ++i) {
    if (rest[i] == '?' || rest[i] == '#') break;
    // Two characters must follow the percent sign. An escape that is not two hexadecimal digits is
    // copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(rest.data() + i + 1, rest.data() + i + 3, value, 16);
      if (ec == std::errc() && end == rest.data() + i + 3) {
        path += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    path += rest[i];
  }
  // A decoded %00 would end the C string early and open a different path than the URL names.
  if (path.find('\0') != std::string::npos) {
    return {GetResult::Status::Failed, with_url("malformed file:// URL", url)};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto cannot_read = [&](int error) {
    return GetResult{
        GetResult::Status::Failed,
        with_url(std::string("couldn't read a file:// file: ") + std::strerror(error), url)};
  };
  if (fd < 0) return cannot_read(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_read(errno);
  if (S_ISDIR(st.st_mode)) return cannot_read(EISDIR);
  Receiving r;
  r.sink = &sink;
  r.options = &options;
  // Only a regular file has a size to trust for an early refusal. For a pipe the total stays 0 and
  // take() enforces the limit while reading, as it does for a file that grows meanwhile.
  if (S_ISREG(st.st_mode)) {
    r.total = static_cast<std::uint64_t>(st.st_size);
    if (options.max_body != 0 && r.total > options.max_body) {
      return {GetResult::Status::Failed, too_large(options.max_body)};
    }
  }
  std::vector<char> buffer(kFileReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_read(errno);
    }
    if (n == 0) break;
    if (!r.take(buffer.data(), static_cast<std::size_t>(n))) break;
  }
  return finished(r);
}

// The outcome of one request: the body went to the sink, or a redirect to follow.
struct Hop {
  GetResult result;
  // When set, `result` carries no meaning and http_get goes on to this address.
  std::optional<std::string> location;
};

Hop http_hop(const http::Url& target, const std::string& url, BodySink& sink,
             const GetOptions& options) {
  std::optional<http::Proxy> proxy;
  std::string proxy_error;
  if (!http::proxy_for(target, proxy, proxy_error)) {
    return {{GetResult::Status::Failed, with_url(proxy_error, url)}, {}};
  }
  http::ClientOptions client_options;
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  if (cert_file != nullptr) client_options.ca_file = cert_file;
  client_options.connect_timeout_ms = kConnectTimeoutMs;
  client_options.io_timeout_ms = kStallTimeoutMs;
  const std::unique_ptr<httplib::ClientImpl> client =
      http::make_client(target, proxy, client_options);

  Receiving r;
  r.sink = &sink;
  r.options = &options;
  int status = 0;
  std::string reason;
  std::optional<std::string> location;
  // The identity encoding asks for the bytes as stored, so that the size limit and the caller's
  // checksum apply to the file itself.
  const httplib::Headers headers = {
      {"User-Agent", kUserAgent}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}};
  const httplib::Result res = client->Get(
      target.target, headers,
      [&](const httplib::Response& response) {
        // This handler runs once the headers are in and before any body; returning false cancels
        // the request, so redirect and error bodies do not reach the sink.
        status = response.status;
        reason = response.reason;
        if (status >= 300 && status < 400 && response.has_header("Location")) {
          location = response.get_header_value("Location");
          return false;  // its body is of no interest
        }
        if (status < 200 || status >= 300) {
          std::string text = "HTTP status " + std::to_string(status);
          if (!reason.empty()) text += " " + reason;
          r.failure = with_url(text, url);
          return false;
        }
        // Restarted here so that connecting and waiting for the headers do not count against the
        // speed of the body.
        r.window_start = Receiving::Clock::now();
        if (response.has_header("Content-Length")) {
          const std::string length = response.get_header_value("Content-Length");
          std::uint64_t value = 0;
          const auto [end, ec] =
              std::from_chars(length.data(), length.data() + length.size(), value);
          // A length that is not entirely a decimal number is ignored; the total stays 0 and the
          // limit is then enforced piece by piece.
          if (ec == std::errc() && end == length.data() + length.size()) r.total = value;
          if (options.max_body != 0 && r.total > options.max_body) {
            r.failure = too_large(options.max_body);
            return false;
          }
        }
        return true;
      },
      [&](const char* data, std::size_t n) { return r.fast_enough(n) && r.take(data, n); });
  // The handlers' own outcomes are looked at before res.error(), because cancelling from a handler
  // makes the client report an error too, which would hide the real reason.
  if (location) return {{}, location};
  if (r.stopped || !r.failure.empty()) return {finished(r), {}};
  if (res.error() != httplib::Error::Success) {
    return {{GetResult::Status::Failed, with_url(http::describe(res.error(), *client), url)}, {}};
  }
  return {{}, {}};
}

}  // namespace

GetResult http_get(const std::string& url, BodySink& sink, const GetOptions& options) {
  const SigpipeBlock no_sigpipe;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    // Only the URL given by the caller can be a file, since a redirect target must pass is_http
    // below.
    if (has_scheme(current, "file://")) return file_get(current, sink, options);
    if (!is_http(current)) {
      const std::string scheme = current.substr(0, current.find(':'));
      return {GetResult::Status::Failed,
              with_url("Unsupported protocol \"" + scheme + "\"", current)};
    }
    const std::optional<http::Url> target = http::parse_url(current);
    if (!target) return {GetResult::Status::Failed, with_url("malformed URL", current)};
    Hop hop = http_hop(*target, current, sink, options);
    if (!hop.location) return hop.result;
    // Five redirects are followed, which makes up to six requests; a redirect in the sixth answer
    // is refused.
    if (redirects == kMaxRedirects) {
      return {GetResult::Status::Failed,
              "too many redirects (more than " + std::to_string(kMaxRedirects) + ") (" + url + ")"};
    }
    std::string next = *hop.location;
    // A path without a host stays on the server that sent it.
    if (!next.empty() && next.front() == '/' && (next.size() < 2 || next[1] != '/')) {
      const std::size_t authority = current.find("://") + 3;
      next = current.substr(0, current.find('/', authority)) + next;
    }
    if (!is_http(next)) {
      return {GetResult::Status::Failed, "refusing redirect to " + next + " (" + current + ")"};
    }
    // Compared with the current hop and not the first URL, so a chain that moved up from http to
    // https cannot drop back either.
    if (has_scheme(current, "https://") && !has_scheme(next, "https://")) {
      return {GetResult::Status::Failed,
              "refusing redirect from https to http: " + next + " (" + current + ")"};
    }
    current = std::move(next);
  }
}

}  // namespace qel::downloader
