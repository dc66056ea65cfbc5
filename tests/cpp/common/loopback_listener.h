#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace qel::test {

// A listening socket on 127.0.0.1 at a port the system picks; its port goes to `port`.
inline int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(fd, 16);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Hands every connection accepted on `fd` to `handle`, which owns it, until `stop` is set;
// looks at `stop` at least every 20 ms.
template <class Handle>
void accept_until_stopped(int fd, const std::atomic<bool>& stop, Handle handle) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept(fd, nullptr, nullptr);
    if (client >= 0) handle(client);
  }
}

// What the client sent up to the end of its request head, or until it stopped sending.
inline std::string read_head(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(client, buffer, sizeof(buffer));
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// Whether `in` holds a whole request: its head and the Content-Length bytes after it.
inline bool whole_request(const std::string& in) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::size_t length = in.find("Content-Length: ");
  const std::size_t body = length == std::string::npos ? 0 : std::stoul(in.substr(length + 16));
  return in.size() >= end + 4 + body;
}

// Closes the client once it has read the answer: no more writes, and what it still sends is
// drained, so its last read is not cut short by a reset.
inline void close_after_answer(int client) {
  ::shutdown(client, SHUT_WR);
  char buffer[4096];
  while (::read(client, buffer, sizeof(buffer)) > 0) {
  }
  ::close(client);
}

}  // namespace qel::test
