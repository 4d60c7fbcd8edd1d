#pragma once
// Small conversions shared by the NAT tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nat/address_class.hpp"
#include "util/ipv4_addr.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr::test {

inline Ipv4Addr v4(const char* text) {
  return *Ipv4Addr::parse(text);
}

inline std::vector<Ipv4Addr> v4s(std::initializer_list<const char*> texts) {
  std::vector<Ipv4Addr> out;
  for (const char* t : texts) out.push_back(v4(t));
  return out;
}

inline nat::Ipv6Octets v6(const char* text) {
  in6_addr addr{};
  ::inet_pton(AF_INET6, text, &addr);
  return nat::to_octets(addr);
}

inline SocketAddr sa(const char* text) {
  return *SocketAddr::parse(text);
}

// A UDP socket bound to 127.0.0.1 on a free port, and that port; an invalid fd on failure.
inline std::pair<UniqueFd, std::uint16_t> loopback_udp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return {UniqueFd(), 0};
  }
  return {std::move(fd), ntohs(sin.sin_port)};
}

}  // namespace lyr::test
