#pragma once
// A name server on loopback that records every query and answers as the test scripts it:
// nothing (silent), one or several datagrams (decoys before the real answer), per record type.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dns_wire.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr::test {

class FakeDnsServer {
 public:
  // The datagrams to send back for one query, in order; none keeps the server silent.
  using Handler = std::function<std::vector<dns_wire::Bytes>(const dns_wire::Question&)>;

  // A query and when it arrived among the queries of every fake server of the process.
  struct Seen {
    dns_wire::Question question;
    int order = 0;
  };

  explicit FakeDnsServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    const SocketAddr local =
        ipv6 ? SocketAddr::v6(in6addr_loopback, 0) : SocketAddr(Ipv4Addr(127, 0, 0, 1), 0);
    fd_.reset(::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_ || ::bind(fd_.get(), local.as_sockaddr(), local.len()) != 0) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddr());
    thread_ = std::thread([this] { serve(); });
  }
  // Answers each record type as `by_type` says; other types get silence.
  static Handler scripted(
      std::map<std::uint16_t,
               std::function<std::vector<dns_wire::Bytes>(const dns_wire::Question&)>>
          by_type) {
    return [by_type = std::move(by_type)](const dns_wire::Question& q) {
      const auto it = by_type.find(q.type);
      return it == by_type.end() ? std::vector<dns_wire::Bytes>{} : it->second(q);
    };
  }

  ~FakeDnsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::string address() const { return addr_.to_string(); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(std::uint16_t type) const {
    std::size_t n = 0;
    for (const Seen& s : seen()) n += s.question.type == type ? 1 : 0;
    return n;
  }

 private:
  static std::atomic<int>& arrivals() {
    static std::atomic<int> counter{0};
    return counter;
  }

  void serve() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n < 0) continue;
      const auto question = dns_wire::parse_query({buf.data(), static_cast<std::size_t>(n)});
      if (!question) continue;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({*question, arrivals()++});
      }
      for (const auto& reply : handler_(*question)) {
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 peer_len);
      }
    }
  }

  Handler handler_;
  UniqueFd fd_;
  SocketAddr addr_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Handlers for FakeDnsServer::scripted.
namespace reply {
using Script = std::function<std::vector<dns_wire::Bytes>(const dns_wire::Question&)>;

inline Script records(std::vector<dns_wire::Record> answers) {
  return [answers = std::move(answers)](const dns_wire::Question& q) {
    return std::vector<dns_wire::Bytes>{dns_wire::build_reply(q, dns_wire::kNoError, answers)};
  };
}
inline Script rcode(std::uint8_t code) {
  return [code](const dns_wire::Question& q) {
    return std::vector<dns_wire::Bytes>{dns_wire::build_reply(q, code, {})};
  };
}
inline Script silent() {
  return [](const dns_wire::Question&) { return std::vector<dns_wire::Bytes>{}; };
}
}  // namespace reply

}  // namespace lyr::test
