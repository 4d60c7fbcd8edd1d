#pragma once
// A raw TCP server on 127.0.0.1 that answers every connection with a script of bytes: a head sent
// as written, then a body, an endless body, a stall or a hang-up. For replies no well-behaved
// HTTP server library would send (a head and then nothing, a body that never ends, endless
// header lines). It keeps the head of every request it read, so a test can see which headers
// reached it. Every loop is bounded; the destructor stops and joins all threads.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lyr::test {

struct ReplyScript {
  enum class Then : std::uint8_t {
    Close,    // hang up after `head` and `body`
    Stall,    // keep the connection open and send nothing more (until the server stops)
    Endless,  // send `body` again and again until the client goes away (at most 1 GiB)
  };
  std::string head;  // sent as is: status line, header lines and the blank line (or not)
  std::string body;
  Then then = Then::Close;
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(ReplyScript script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedHttpServer() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : connections_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The heads of the requests read so far, in the order they came.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    timeval tick{0, 50 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
    std::string head;
    char buffer[4096];
    for (int waits = 0; head.find("\r\n\r\n") == std::string::npos && waits < 200 && !stopping_;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return;
      if (n < 0) {
        ++waits;
        continue;
      }
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    if (!send_all(fd, script_.head) || !send_all(fd, script_.body)) return;
    switch (script_.then) {
      case ReplyScript::Then::Close:
        return;
      case ReplyScript::Then::Stall:
        for (int i = 0; i < 600 && !stopping_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return;
      case ReplyScript::Then::Endless:
        for (std::uint64_t sent = 0; sent < (1ull << 30) && !stopping_ && !script_.body.empty();
             sent += script_.body.size()) {
          if (!send_all(fd, script_.body)) return;
        }
        return;
    }
  }

  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty() && !stopping_) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // until stopped
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  ReplyScript script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace lyr::test
