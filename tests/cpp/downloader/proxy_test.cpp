// Proxies chosen by the standard variables: plain http goes to the proxy as an absolute URL,
// https through a CONNECT tunnel, and no_proxy names the hosts reached directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/catalogue.h"
#include "downloader/checksum.h"
#include "downloader/downloader.h"
#include "downloader/loopback_server.h"

namespace qel::downloader {
namespace {

namespace fs = std::filesystem;

// Keeps the head of every request and answers each with the response its last path segment
// names, or 403 (which is also what a CONNECT gets).
class RecordingProxy {
 public:
  RecordingProxy() {
    // port_ has its value before the thread starts and does not change afterwards, so address()
    // can read it without the lock.
    listener_ = qel::test::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Adds a 200 answer for any target ending in "/" plus last_segment, whatever host the URL names.
  void answer(const std::string& last_segment, const std::string& body) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answers_.emplace_back(last_segment,
                          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
  }
  // Returns a copy, because the serving thread may append to heads_ as soon as the lock is
  // released.
  std::vector<std::string> heads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    qel::test::accept_until_stopped(listener_, stop_, [this](int client) {
      const std::string head = qel::test::read_head(client);
      const std::string target = head.substr(0, head.find(" HTTP/"));
      std::string response = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the answer is sent, so once a download has returned, the heads of the
        // requests it got answers to are in the list.
        heads_.push_back(head);
        for (const auto& [segment, answer] : answers_) {
          if (target.size() > segment.size() &&
              target.compare(target.size() - segment.size() - 1, std::string::npos,
                             "/" + segment) == 0) {
            response = answer;
          }
        }
      }
      (void)!::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      qel::test::close_after_answer(client);
    });
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Both spellings are listed so that settings of the machine running the tests cannot leak into a
// case. A case should set only names from this list, since only these are restored.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every proxy variable cleared, then the case's own set; all restored afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<const char*, std::string>>& set) {
    for (const char* name : kProxyVariables) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv(), after which the pointer from getenv() may no longer
      // be valid. An empty optional records that the variable was unset, which differs from set to
      // an empty string.
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name, value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // Holds the name pointers themselves, which is sound because they point at the literals in
  // kProxyVariables.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Gives the checksum the test catalogue must carry for its model file to be accepted.
std::string sha256_of(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex_digest();
}

// The server and the proxy offer the same catalogue and model, so a download succeeds by either
// route, and only the request counts and recorded heads tell which one it took.
class ProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-proxy-XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a literal.
    dir_ = mkdtemp(pattern);
    manifest_ = R"({"models": {"m": {"versions": {"v6": {"file": "m6.qelmodel", "filename": )"
                R"("m.qelmodel", "checksum": ")" +
                sha256_of(body_) + R"("}}}}})";
    server_.set("manifest.json", manifest_);
    server_.set("m6.qelmodel", body_);
    proxy_.answer("manifest.json", manifest_);
    proxy_.answer("m6.qelmodel", body_);
  }
  void TearDown() override {
    // The tests set this variable for the whole process, so it is cleared here lest a later test
    // inherit the address of a server that is gone.
    unsetenv(kCatalogueUrlVariable);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string body_ = std::string(20000, 'p');
  std::string manifest_;
  test::LoopbackServer server_;
  RecordingProxy proxy_;
};

TEST_F(ProxyTest, PlainHttpGoesThroughTheProxyTheVariablesName) {
  const std::string proxy = proxy_.address();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"http_proxy", {{"http_proxy", "http://" + proxy}}, true},
      {"without a scheme", {{"http_proxy", proxy}}, true},
      {"all_proxy", {{"all_proxy", "http://" + proxy}}, true},
      {"no_proxy names the host",
       {{"http_proxy", proxy}, {"no_proxy", "example.com, 127.0.0.1"}},
       false},
      {"NO_PROXY", {{"http_proxy", proxy}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy star", {{"http_proxy", proxy}, {"no_proxy", "*"}}, false},
      {"no_proxy of another host",
       {{"http_proxy", proxy}, {"no_proxy", "0.0.1,example.com"}},
       true},
      // Only the lower-case name counts for http (a CGI environment sets HTTP_PROXY from a
      // request header).
      {"HTTP_PROXY", {{"HTTP_PROXY", "http://" + proxy}}, false},
      {"https_proxy is for https", {{"https_proxy", "http://" + proxy}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxyEnvironment env(c.env);
    setenv(kCatalogueUrlVariable, server_.url().c_str(), 1);
    // One proxy and one server last through all cases, so their counts keep growing and each case
    // compares against the values taken just before its download.
    const std::size_t before = proxy_.heads().size();
    const int direct = server_.requests("manifest.json");
    // Removes what the previous case downloaded, so that no case starts with the model already in
    // place.
    fs::remove_all(dir_ / "out");
    auto path = download("m", dir_ / "out");
    ASSERT_TRUE(path) << path.error().text;
    const std::vector<std::string> heads = proxy_.heads();
    if (c.proxied) {
      // One request for the catalogue and one for the model file.
      ASSERT_EQ(heads.size(), before + 2);
      // rfind() with position 0 can match only at the start, so this is a prefix test. The request
      // line must carry the full URL, not just the path, since that is how a proxy learns the
      // destination.
      EXPECT_EQ(heads[before].rfind("GET " + server_.url("manifest.json") + " HTTP/1.1\r\n", 0), 0u)
          << heads[before];
      EXPECT_EQ(heads[before + 1].rfind("GET " + server_.url("m6.qelmodel") + " HTTP/1.1\r\n", 0),
                0u)
          << heads[before + 1];
      // The proxy answers from its own store and forwards nothing, so any rise here would mean the
      // client had gone to the server directly.
      EXPECT_EQ(server_.requests("manifest.json"), direct);
    } else {
      EXPECT_EQ(heads.size(), before);
      EXPECT_EQ(server_.requests("manifest.json"), direct + 1);
    }
  }
}

TEST_F(ProxyTest, ProxyCredentialsAreSentToTheProxy) {
  // The user name contains an @, written %40 so that it is not taken for the end of the
  // credentials; it has to be decoded before the base64 step.
  const ProxyEnvironment env({{"http_proxy", "http://u%40x:p@" + proxy_.address()}});
  setenv(kCatalogueUrlVariable, server_.url().c_str(), 1);
  ASSERT_TRUE(download("m", dir_ / "out"));
  ASSERT_FALSE(proxy_.heads().empty());
  // base64 of "u@x:p"
  EXPECT_NE(proxy_.heads()[0].find("\r\nProxy-Authorization: Basic dUB4OnA=\r\n"),
            std::string::npos)
      << proxy_.heads()[0];
}

// The download fails in each case, since the proxy answers CONNECT with 403 and the direct route
// has no listener. What separates the cases is whether the proxy saw a request.
TEST_F(ProxyTest, HttpsTunnelsThroughTheProxy) {
  const std::string proxy = "http://" + proxy_.address();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    bool tunnelled;
  };
  // The upper-case HTTPS_PROXY does count here, unlike HTTP_PROXY for plain http.
  const std::vector<Case> cases = {
      {"https_proxy", {{"https_proxy", proxy}}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy}}, true},
      {"http_proxy is for http", {{"http_proxy", proxy}}, false},
      {"no_proxy", {{"HTTPS_PROXY", proxy}, {"no_proxy", "127.0.0.1"}}, false},
  };
  // Nothing listens on port 1: only the proxy can be reached.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxyEnvironment env(c.env);
    setenv(kCatalogueUrlVariable, "https://127.0.0.1:1/", 1);
    const std::size_t before = proxy_.heads().size();
    auto refused = download("m", dir_ / "out");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DownloadError::Kind::ManifestDownload);
    const std::vector<std::string> heads = proxy_.heads();
    if (c.tunnelled) {
      // Exactly one new head: after the refused CONNECT the client neither tries again nor sends
      // the request itself to the proxy.
      ASSERT_EQ(heads.size(), before + 1);
      EXPECT_EQ(heads[before].rfind("CONNECT 127.0.0.1:1 HTTP/1.1\r\n", 0), 0u) << heads[before];
    } else {
      EXPECT_EQ(heads.size(), before);
    }
  }
}

// An unsupported scheme must fail the download instead of falling back to a direct connection, so
// neither the proxy nor the server may see a request.
TEST_F(ProxyTest, AProxyOtherThanHttpIsRefused) {
  const ProxyEnvironment env({{"http_proxy", "socks5://" + proxy_.address()}});
  setenv(kCatalogueUrlVariable, server_.url().c_str(), 1);
  auto refused = download("m", dir_ / "out");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("unsupported proxy scheme: socks5"), std::string::npos)
      << refused.error().text;
  EXPECT_TRUE(proxy_.heads().empty());
  EXPECT_EQ(server_.requests("manifest.json"), 0);
}

}  // namespace
}  // namespace qel::downloader
