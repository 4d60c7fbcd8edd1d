#pragma once
// Plain UDP sockets for the context and listener tests: the peers that send to and receive from
// the engine's sockets.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tests/support/open_descriptors.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr::test {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  SocketAddr from;
};

// An IPv6 one is IPv6-only, so it never takes the IPv4 port as well.
inline UniqueFd plain_udp(const SocketAddr& bind_to) {
  UniqueFd fd(::socket(bind_to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (fd && bind_to.is_ipv6()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (fd && ::bind(fd.get(), bind_to.as_sockaddr(), bind_to.len()) != 0) fd.reset();
  return fd;
}

inline SocketAddr bound_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len)
      .value_or(SocketAddr());
}

// The next datagram within `timeout_ms`, or none.
inline std::optional<Datagram> recv_datagram(int fd, int timeout_ms = 2000) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
  std::vector<std::uint8_t> buf(65536);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n =
      ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  return Datagram{std::move(buf), from.value_or(SocketAddr())};
}

inline bool send_datagram(int fd, std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  return ::sendto(fd, bytes.data(), bytes.size(), 0, to.as_sockaddr(), to.len()) ==
         static_cast<ssize_t>(bytes.size());
}

// Whether `addr` can be bound again by a fresh socket: true once every socket on it is closed.
inline bool udp_port_free(const SocketAddr& addr) {
  return static_cast<bool>(plain_udp(addr));
}

// Whether this process holds no UDP socket on `addr`'s port any more. Unlike binding the port
// again, this cannot be fooled by a test running beside us that took the freed ephemeral port.
inline bool no_udp_socket_of_ours_on(const SocketAddr& addr) {
  for (const int fd : test::open_descriptors()) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    if (bound_addr(fd).port() == addr.port()) return false;
  }
  return true;
}

// A 12-byte overlay header to `dest`, then `payload_len` bytes of a counting pattern.
inline std::vector<std::uint8_t> overlay_packet(Ipv4Addr dest, std::size_t payload_len = 4,
                                                std::uint8_t seed = 0) {
  std::vector<std::uint8_t> p(12 + payload_len);
  p[0] = 0x02;
  p[1] = 4;
  p[3] = 0x66;
  dest.write_to(p.data() + 8);
  for (std::size_t i = 0; i < payload_len; ++i) p[12 + i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

}  // namespace lyr::test
