#include "telemetry/http_exporter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "telemetry/otlp_encoder.h"

namespace qel::telemetry {

namespace {

// The socket waits of a request without a time-out.
constexpr std::int64_t kNoTimeoutMs = 300'000;

}  // namespace

struct Transfer::State {
  std::mutex mutex;
  // A duplicate of the request's socket while it is open: shutting it down wakes the request
  // wherever it waits, and, being ours, its number cannot go to another file meanwhile.
  int socket = -1;
  bool abandoned = false;
  bool finished = false;
  bool delivered = false;

  void adopt(int fd) {
    const std::lock_guard<std::mutex> lock(mutex);
    release_locked();
    socket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (abandoned && socket >= 0) ::shutdown(socket, SHUT_RDWR);
  }
  void release_locked() {
    if (socket >= 0) ::close(socket);
    socket = -1;
  }
};

Transfer::~Transfer() { abandon(); }

bool Transfer::finished() const {
  if (!state_) return false;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->finished;
}

bool Transfer::delivered() const {
  if (!state_) return false;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->finished && state_->delivered;
}

void Transfer::abandon() {
  if (!state_) return;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->abandoned = true;
  if (state_->socket >= 0) ::shutdown(state_->socket, SHUT_RDWR);
}

bool Transfer::start(std::function<void()> ended) {
  auto state = std::make_shared<State>();
  deadline_ = timeout_.count() > 0 ? std::chrono::steady_clock::now() + timeout_
                                   : std::chrono::steady_clock::time_point::max();
  // The thread owns what the request needs; the loop keeps only the shared state.
  auto run = [state, url = url_, proxy = proxy_, options = client_options_, headers = headers_,
              type = content_type_, body = std::move(body_), ended = std::move(ended)] {
    bool delivered = false;
    {
      const std::unique_ptr<httplib::ClientImpl> client = http::make_client(url, proxy, options);
      client->set_socket_options([&state](int fd) { state->adopt(fd); });
      const httplib::Result res = client->Post(url.target, headers, body, type);
      delivered = res && res->status >= 200 && res->status < 300;
    }
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      state->release_locked();
      state->delivered = delivered;
      state->finished = true;
    }
    ended();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  state_ = std::move(state);
  return true;
}

bool gzip_compress(const std::string& in, std::string& out) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream. The buffer is cut to the bytes written afterwards, and any result but Z_STREAM_END
  // counts as failure.
  out.resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

std::unique_ptr<Transfer> OtlpHttpExporter::prepare(const MetricBatch& batch) const {
  auto t = std::make_unique<Transfer>();
  const std::optional<http::Url> url = http::parse_url(config_.endpoint);
  if (!url) return nullptr;
  t->url_ = *url;
  std::string proxy_error;
  if (!http::proxy_for(t->url_, t->proxy_, proxy_error)) return nullptr;

  const bool json = config_.protocol == Protocol::Json;
  std::string body = json ? encode_json(batch) : encode_protobuf(batch);
  if (config_.compression == Compression::Gzip) {
    if (!gzip_compress(body, t->body_)) return nullptr;
    t->headers_.emplace("Content-Encoding", "gzip");
  } else {
    t->body_ = std::move(body);
  }
  t->content_type_ = json ? "application/json" : "application/x-protobuf";
  t->headers_.emplace("User-Agent", "qel-sdk/0.22.0");
  t->headers_.emplace("Accept-Encoding", "identity");
  for (const auto& [key, value] : config_.headers) t->headers_.emplace(key, value);

  // The time-out bounds the whole request (0: none); the loop gives it up then. Peers are
  // verified against the system trust store, or SSL_CERT_FILE when set.
  t->timeout_ = config_.timeout;
  t->client_options_.ca_file = config_.ca_file;
  const std::int64_t ms = config_.timeout.count() > 0 ? config_.timeout.count() : kNoTimeoutMs;
  t->client_options_.connect_timeout_ms = ms;
  t->client_options_.io_timeout_ms = ms;
  return t;
}

}  // namespace qel::telemetry
