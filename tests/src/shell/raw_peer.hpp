#pragma once
// Raw TCP peers of the local notification server: connect from a chosen loopback address, send
// exact bytes, read an answer within a bound, and slow peers that drip a request head that never
// ends. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace vek::test {

using namespace std::chrono_literals;

// A blocking connection from `source` (any address of 127.0.0.0/8); invalid when refused.
inline lyr::UniqueFd connect_peer(int port, const char* source = "127.0.0.1") {
  lyr::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    sock.reset();
  }
  return sock;
}

// A blocking connection from and to ::1, which stands for 0.0.0.1: a source that may not post.
// Invalid when the machine has no IPv6 loopback or nothing listens there.
inline lyr::UniqueFd connect_ipv6_loopback(int port) {
  lyr::UniqueFd sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<std::uint16_t>(port));
  to.sin6_addr = in6addr_loopback;
  if (!sock || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    sock.reset();
  }
  return sock;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits up to `limit` for something to read (or the end); false when nothing came.
inline bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads until the peer closes, or until nothing more arrives within `limit`.
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit,
                                     bool* closed = nullptr) {
  std::string got;
  char buf[4096];
  if (closed) *closed = false;
  while (readable_within(fd, limit)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads one answer head: its status, 0 when the peer closed without one, -1 when none came
// within `limit`. `head` receives the bytes of the head.
inline int read_status(int fd, std::chrono::milliseconds limit, std::string* head = nullptr) {
  std::string got;
  char c;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable_within(fd, left)) return -1;
    if (::recv(fd, &c, 1, 0) != 1) return 0;
    got.push_back(c);
  }
  if (head) *head = got;
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// One POST of `body` to `path` on a new connection from `source`; the status (see read_status).
inline int post(int port, std::string_view path, std::string_view body,
                const char* source = "127.0.0.1", std::chrono::milliseconds limit = 5s) {
  auto sock = connect_peer(port, source);
  if (!sock) return -2;
  const std::string request =
      "POST " + std::string(path) +
      " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      std::string(body);
  if (!send_all(sock.get(), request)) return -2;
  return read_status(sock.get(), limit);
}

// Peers that each send one more byte of a request head that never ends, every `period`, until
// destroyed (at most a minute).
class Drippers {
 public:
  Drippers(int port, int count, std::chrono::milliseconds period,
           const char* source = "127.0.0.1") {
    for (int i = 0; i < count; ++i) {
      auto sock = connect_peer(port, source);
      if (sock) {
        send_all(sock.get(), "POST /tap HTTP/1.1\r\nX-Slow: ");
        socks_.push_back(std::move(sock));
      }
    }
    thread_ = std::thread([this, period] {
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!stop_.load() && std::chrono::steady_clock::now() < end) {
        for (auto& sock : socks_) {
          if (sock && ::send(sock.get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) sock.reset();
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~Drippers() {
    stop_.store(true);
    thread_.join();
  }
  Drippers(const Drippers&) = delete;
  Drippers& operator=(const Drippers&) = delete;

  std::size_t connected() const { return socks_.size(); }

 private:
  std::vector<lyr::UniqueFd> socks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lets this process hold a few thousand sockets.
inline void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace vek::test
