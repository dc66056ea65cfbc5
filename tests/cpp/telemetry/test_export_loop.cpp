// A processor exporting to a loopback receiver while its audio thread runs: the telemetry
// thread's reads and the audio path's publications meet only in the triple buffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/loopback_listener.h"
#include "common/model_writer.h"
#include "processor/realtime_processor.h"
#include "processor/test_support.h"

namespace qel {
namespace {

// Answers every request with 200 (or never, when hang is set); counts the requests.
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(bool hang) : hang_(hang) {
    fd_ = test::listen_on_loopback(port_);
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
    test::accept_until_stopped(fd_, stop_, [&](int c) {
      // One request per connection is enough: read until the body has arrived.
      std::string in;
      char buf[4096];
      while (!test::whole_request(in)) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      if (hang_) {
        open.push_back(c);
        return;
      }
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, ok, sizeof ok - 1);
      ::close(c);
    });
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

// Answers every request with 200 over TLS; counts the requests that arrived, which a refused
// handshake never sends.
class TlsReceiver {
 public:
  TlsReceiver(const std::string& certificate, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = test::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    // A client that gave up leaves a closed socket to write to.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    test::accept_until_stopped(fd_, stop_, [this](int c) {
      const timeval second{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buf[4096];
        for (;;) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          if (test::whole_request(in)) {
            ++requests_;
            const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, ok, sizeof ok - 1);
            SSL_shutdown(ssl);
            break;
          }
        }
      }
      SSL_free(ssl);
      ::close(c);
    });
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// An authority and a certificate for 127.0.0.1 (and no other name) signed by it, made with the
// openssl tool; returns false when it fails.
bool make_certificates(const std::string& dir, const std::string& name) {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string d = dir + "/" + name;
  std::ofstream(d + ".ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n";
  const std::string commands =
      "openssl req -x509" + ec + " -keyout " + d + "-ca.key -out " + d + "-ca.pem -days 2" +
      " -subj '/CN=" + name + " CA' -addext basicConstraints=critical,CA:TRUE" +
      " -addext keyUsage=critical,keyCertSign,cRLSign && openssl req" + ec + " -keyout " + d +
      ".key -out " + d + ".csr -subj /CN=127.0.0.1 && openssl x509 -req -in " + d + ".csr -CA " +
      d + "-ca.pem -CAkey " + d + "-ca.key -CAcreateserial -out " + d + ".pem -days 2 -extfile " +
      d + ".ext";
  return std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
}

// Peers are verified: against SSL_CERT_FILE, chain and the URL's host, else the system store.
TEST(ExportLoop, HttpsCollectorsAreVerified) {
  char pattern[] = "/tmp/qel-export-tls-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  ASSERT_TRUE(make_certificates(dir, "mine"));
  ASSERT_TRUE(make_certificates(dir, "other"));
  TlsReceiver rx(dir + "/mine.pem", dir + "/mine.key");
  testing::ScopedEnv no_proxy("no_proxy", "*");
  struct Case {
    const char* what;
    std::optional<std::string> ca_file;
    const char* host;
    bool delivered;
  };
  const std::string port = std::to_string(rx.port());
  for (const Case& c : {Case{"trusted", dir + "/mine-ca.pem", "127.0.0.1", true},
                        Case{"another authority", dir + "/other-ca.pem", "127.0.0.1", false},
                        Case{"the system store", std::nullopt, "127.0.0.1", false},
                        Case{"another host name", dir + "/mine-ca.pem", "localhost", false}}) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv ca("SSL_CERT_FILE", c.ca_file);
    const int before = rx.requests();
    run_processor(std::string("https://") + c.host + ":" + port + "/v1/metrics", 100);
    EXPECT_EQ(rx.requests() > before, c.delivered) << rx.requests() - before;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel
