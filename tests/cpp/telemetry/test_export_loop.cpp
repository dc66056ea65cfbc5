// A processor exporting to a loopback receiver while its audio thread runs: the telemetry
// thread's reads and the audio path's publications meet only in the triple buffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/model_writer.h"
#include "processor/realtime_processor.h"
#include "processor/test_support.h"

namespace qel {
namespace {

// Answers every request with 200 (or never, when hang is set); counts the requests.
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(bool hang) : hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/metrics";
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    std::vector<int> open;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // One request per connection is enough: read until the body has arrived.
      std::string in;
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const std::size_t cl = in.find("Content-Length: ");
        const std::size_t body = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + body) break;
      }
      ++requests_;
      if (hang_) {
        open.push_back(c);
        continue;
      }
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, ok, sizeof ok - 1);
      ::close(c);
    }
    for (int c : open) ::close(c);
  }

  bool hang_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

void run_processor(const std::string& endpoint, int blocks) {
  testing::ScopedEnv env("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", endpoint);
  telemetry::SessionSettings s;
  s.enable = true;
  s.export_interval_ms = 20;
  auto created = engine::RealtimeProcessor::create(testing::identity_model(), s);
  ASSERT_TRUE(created.ok());
  engine::RealtimeProcessor& p = *created.value();
  ASSERT_TRUE(p.telemetry_enabled());
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  auto x = testing::noise(480);
  for (int k = 0; k < blocks; ++k) {
    ASSERT_TRUE(p.process(x.data(), x.size()).ok());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

TEST(ExportLoop, PeriodicAndFinalExportsWhileProcessing) {
  LoopbackReceiver rx(false);
  run_processor(rx.endpoint(), 400);  // about 200 ms of calls at a 20 ms interval
  // Several periodic exports, then the final one before destruction returned.
  EXPECT_GE(rx.requests(), 4);
}

TEST(ExportLoop, HangingReceiverDelaysDestructionOnlyBriefly) {
  LoopbackReceiver rx(true);
  const auto t0 = std::chrono::steady_clock::now();
  run_processor(rx.endpoint(), 100);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(rx.requests(), 1);
}

// The time-out bounds a request: one given up lets the next period export again, where a
// request without an answer would hold every later one back until the final export.
TEST(ExportLoop, ARequestIsGivenUpAtItsTimeout) {
  LoopbackReceiver rx(true);
  testing::ScopedEnv timeout("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "20");
  run_processor(rx.endpoint(), 400);
  EXPECT_GE(rx.requests(), 4);
}

// The receiver stands in for a proxy: nothing listens at the endpoint itself.
TEST(ExportLoop, ExportsGoThroughTheProxyUnlessNoProxyNamesTheHost) {
  struct Case {
    const char* what;
    std::optional<std::string> no_proxy;
    bool proxied;
  };
  for (const Case& c : {Case{"http_proxy", std::nullopt, true},
                        Case{"no_proxy", std::string("localhost,127.0.0.1"), false}}) {
    SCOPED_TRACE(c.what);
    LoopbackReceiver proxy(false);
    const std::string address = proxy.endpoint().substr(0, proxy.endpoint().find("/v1/"));
    testing::ScopedEnv http_proxy("http_proxy", address);
    testing::ScopedEnv all_proxy("all_proxy", std::nullopt);
    testing::ScopedEnv no_proxy("no_proxy", c.no_proxy);
    testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    run_processor("http://127.0.0.1:1/v1/metrics", 100);
    EXPECT_EQ(proxy.requests() > 0, c.proxied) << proxy.requests();
  }
}

}  // namespace
}  // namespace qel
