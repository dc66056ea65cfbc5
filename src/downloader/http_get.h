// One GET over HTTP, HTTPS or file://, its body handed to a sink as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::downloader {

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Receives the next piece of the final response's body; false stops the transfer (the sink
  // keeps its own reason).
  virtual bool write(const char* data, std::size_t size) = 0;
};

// Bytes received so far and the announced total (0 when unknown); false stops the transfer.
using Progress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

struct GetOptions {
  std::uint64_t max_body = 0;  // 0: no limit; otherwise refused from the length header or
                               // as soon as more arrives
  Progress progress;
};

struct GetResult {
  enum class Status { Ok, Failed, Stopped } status = Status::Ok;
  std::string description;  // of the failure, for Failed
};

// Connects within 10 s, fails a transfer that receives nothing for 30 s, follows at most 5
// redirects and never one from https to http, verifies every https peer and host name (TLS 1.2
// at least) against the file named by SSL_CERT_FILE when it is set, else the system store.
// Goes through the proxy that http_proxy, https_proxy / HTTPS_PROXY (or all_proxy) name unless
// no_proxy names the host. Statuses other than 2xx fail. One request per hop, no retries.
GetResult http_get(const std::string& url, BodySink& sink, const GetOptions& options);

}  // namespace qel::downloader
