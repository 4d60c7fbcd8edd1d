#pragma once
// A STUN responder on loopback for the paths coturn cannot show (changed addresses, global or
// differing mapped addresses, silence): a UDP socket on 127.0.0.1 whose answers are hand-built
// bytes chosen by the test. It records every request it gets.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "nat_test_util.hpp"
#include "stun_bytes.hpp"
#include "util/unique_fd.hpp"

namespace lyr::test {

class FakeStunServer {
 public:
  // Given the request and how many came before it, the answer to send back (none: stay silent).
  using Handler = std::function<std::optional<Bytes>(const Bytes& request, std::size_t seen)>;

  explicit FakeStunServer(Handler handler) : handler_(std::move(handler)) {
    std::tie(fd_, port_) = loopback_udp();
    if (!fd_) return;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string text() const { return fmt::format("127.0.0.1:{}", port_); }

  std::vector<Bytes> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const { return requests().size(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes buf(2048);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      std::size_t seen;
      {
        std::lock_guard lock(mutex_);
        seen = requests_.size();
        requests_.push_back(buf);
      }
      if (auto reply = handler_(buf, seen)) {
        ::sendto(fd_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }
  }

  Handler handler_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

// Answers every request with the same mapped address (and changed address when a port is given).
inline FakeStunServer::Handler always(stun::V4 ip, std::uint16_t port, stun::V4 changed_ip = {},
                                      std::uint16_t changed_port = 0) {
  return [=](const Bytes& request, std::size_t) -> std::optional<Bytes> {
    return stun::answer(request, ip, port, changed_ip, changed_port);
  };
}

// Answers request n with ports[n] (the last one from then on).
inline FakeStunServer::Handler ports_in_turn(stun::V4 ip, std::vector<std::uint16_t> ports) {
  return [=](const Bytes& request, std::size_t seen) -> std::optional<Bytes> {
    return stun::answer(request, ip, ports[std::min(seen, ports.size() - 1)]);
  };
}

}  // namespace lyr::test
