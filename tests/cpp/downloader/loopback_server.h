// A one-thread HTTP server on 127.0.0.1 that answers each path with fixed response bytes, for
// the cases a file:// catalogue cannot show (statuses, redirects, short bodies).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/loopback_listener.h"

namespace qel::test {

// The test's thread fills routes_ and reads counts_ while thread_ serves requests, so both maps
// are touched only under mutex_. Paths are stored without their leading slash.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag must be set before the join, or serve() would have no reason to return; the
    // listener is closed only once the thread has stopped using it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // The exact bytes sent for GET /path, after which the connection closes.
  void set_raw(const std::string& path, std::string response) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(response);
  }
  // Each line in headers must end with \r\n, because the blank line that ends the head follows it
  // directly. Content-Length is always the true body size, so a short body needs set_raw().
  void set(const std::string& path, const std::string& body, int status = 200,
           const std::string& headers = "") {
    set_raw(path, "HTTP/1.1 " + std::to_string(status) +
                      " Status\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n" + headers + "\r\n" + body);
  }
  int requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A path never requested reads as 0, and the lookup adds it to the map, so this method cannot
    // be const.
    return counts_[path];
  }

 private:
  void serve() {
    accept_until_stopped(listener_, stop_, [this](int client) {
      const std::string request = read_head(client);
      // "GET /path HTTP/1.1"
      const std::size_t start = request.find(' ') + 2;
      // For "GET /m6.qelmodel HTTP/1.1" the first space is at 3, so start is 5 and path is
      // "m6.qelmodel".
      const std::string path = request.substr(start, request.find(' ', start) - start);
      std::string response =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests answered with 404 count too, and the count rises before any byte is sent, so a
        // client holding its answer already sees it.
        ++counts_[path];
        const auto it = routes_.find(path);
        if (it != routes_.end()) response = it->second;
      }
      std::size_t sent = 0;
      // send() may take only part of a long response, so the rest is offered again; MSG_NOSIGNAL
      // turns a client that hung up into an error return instead of a SIGPIPE.
      while (sent < response.size()) {
        const ssize_t n =
            ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      close_after_answer(client);
    });
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

}  // namespace qel::test
