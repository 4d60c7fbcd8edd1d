#pragma once
// A socket address: IPv4 or IPv6 with a port. Text forms "1.2.3.4:80" and "[::1]:80".

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/ipv4_addr.hpp"

namespace lyr {

class SocketAddr {
 public:
  SocketAddr();  // 0.0.0.0:0
  SocketAddr(Ipv4Addr ip, std::uint16_t port);
  static SocketAddr v6(const in6_addr& ip, std::uint16_t port, std::uint32_t scope_id = 0);
  // From a kernel address (AF_INET or AF_INET6); none for other families or short lengths.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
  // "1.2.3.4:80" or "[::1]:80"; literal addresses only.
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_ipv4() const { return storage_.ss_family == AF_INET; }
  bool is_ipv6() const { return storage_.ss_family == AF_INET6; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  // IPv4 address, or none for IPv6.
  std::optional<Ipv4Addr> ipv4() const;
  const in6_addr* ipv6() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as plain IPv4; others unchanged.
  SocketAddr unmapped() const;
  bool is_unspecified_ip() const;

  const sockaddr* as_sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t len() const {
    return is_ipv4() ? sizeof(sockaddr_in) : static_cast<socklen_t>(sizeof(sockaddr_in6));
  }
  int family() const { return storage_.ss_family; }

  std::string to_string() const;
  std::string ip_string() const;

  // Compares family, address and port (and scope id for IPv6).
  bool operator==(const SocketAddr& other) const;
  std::size_t hash() const;

 private:
  sockaddr_storage storage_{};
};

}  // namespace lyr

template <>
struct fmt::formatter<lyr::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const lyr::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct std::hash<lyr::SocketAddr> {
  std::size_t operator()(const lyr::SocketAddr& a) const noexcept { return a.hash(); }
};
