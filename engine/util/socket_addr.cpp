/*
 * Keeps an IPv4 or IPv6 address in one sockaddr_storage, in the kernel's own layout, so it can go
 * to socket calls without conversion. Ports and IPv4 addresses are stored in network byte order
 * and converted on the way in and out. The constructors and factories set only AF_INET or
 * AF_INET6, which is why the accessors treat whatever is not IPv4 as IPv6. Equality and hash read
 * the meaningful fields rather than the whole storage.
 */
#include "util/socket_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace lyr {
namespace {
const sockaddr_in& v4(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in&>(s);
}
const sockaddr_in6& v6of(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in6&>(s);
}
}  // namespace

SocketAddr::SocketAddr() : SocketAddr(Ipv4Addr(), 0) {}

SocketAddr::SocketAddr(Ipv4Addr ip, std::uint16_t port) {
  auto& sin = reinterpret_cast<sockaddr_in&>(storage_);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(ip.to_u32());
}

SocketAddr SocketAddr::v6(const in6_addr& ip, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddr a;
  // The default constructor has already written an IPv4 address; clearing it also leaves
  // sin6_flowinfo at zero.
  a.storage_ = {};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(a.storage_);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  sin6.sin6_addr = ip;
  sin6.sin6_scope_id = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the cast, so a truncated address is refused instead of being read
  // past its end.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return SocketAddr(Ipv4Addr(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return v6(sin6->sin6_addr, ntohs(sin6->sin6_port), sin6->sin6_scope_id);
  }
  return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:80"
  // gives "[::1]" and "80". A missing or empty port is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  // Five digits reach at most 99999, so the sum below cannot overflow; 65536 to 99999 are refused
  // after the loop. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
  if (port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise. Empty brackets
    // reach it as an empty string and fail there.
    std::string h(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return std::nullopt;
    return v6(a6, static_cast<std::uint16_t>(port));
  }
  auto ip = Ipv4Addr::parse(host);
  if (!ip) return std::nullopt;
  return SocketAddr(*ip, static_cast<std::uint16_t>(port));
}

std::uint16_t SocketAddr::port() const {
  return ntohs(is_ipv4() ? v4(storage_).sin_port : v6of(storage_).sin6_port);
}

void SocketAddr::set_port(std::uint16_t port) {
  if (is_ipv4()) {
    reinterpret_cast<sockaddr_in&>(storage_).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(storage_).sin6_port = htons(port);
  }
}

std::optional<Ipv4Addr> SocketAddr::ipv4() const {
  if (!is_ipv4()) return std::nullopt;
  return Ipv4Addr(ntohl(v4(storage_).sin_addr.s_addr));
}

const in6_addr* SocketAddr::ipv6() const {
  // The pointer leads into this object, so it must not outlive it or be kept across an assignment.
  return is_ipv6() ? &v6of(storage_).sin6_addr : nullptr;
}

SocketAddr SocketAddr::unmapped() const {
  if (!is_ipv6()) return *this;
  const in6_addr& a = v6of(storage_).sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return *this;
  return SocketAddr(Ipv4Addr::from_octets(a.s6_addr + 12), port());
}

bool SocketAddr::is_unspecified_ip() const {
  // Zero is the same in either byte order, so no conversion is needed.
  if (is_ipv4()) return v4(storage_).sin_addr.s_addr == 0;
  return IN6_IS_ADDR_UNSPECIFIED(&v6of(storage_).sin6_addr);
}

std::string SocketAddr::ip_string() const {
  if (is_ipv4()) return ipv4()->to_string();
  // INET6_ADDRSTRLEN covers the longest text form and its terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6of(storage_).sin6_addr, buf, sizeof(buf));
  return buf;
}

std::string SocketAddr::to_string() const {
  if (is_ipv4()) return fmt::format("{}:{}", ip_string(), port());
  // The brackets keep the port apart from the address's colons, as parse expects. The scope id is
  // not printed, so it is lost when the text is parsed back.
  return fmt::format("[{}]:{}", ip_string(), port());
}

bool SocketAddr::operator==(const SocketAddr& other) const {
  if (family() != other.family()) return false;
  if (is_ipv4()) {
    return v4(storage_).sin_addr.s_addr == v4(other.storage_).sin_addr.s_addr &&
           port() == other.port();
  }
  const auto& a = v6of(storage_);
  const auto& b = v6of(other.storage_);
  // sin6_flowinfo is left out, so two addresses that differ only there are equal.
  return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(in6_addr)) == 0 &&
         a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id;
}

// The scope id is not mixed in: IPv6 addresses that differ only in scope share a hash but compare
// unequal. Equal addresses still hash alike, as unordered containers require; a field added here
// must also take part in operator==.
std::size_t SocketAddr::hash() const {
  // FNV-1a over family, address bytes and port.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 0x100000001b3ull;
    }
  };
  const auto fam = static_cast<std::uint8_t>(family());
  mix(&fam, 1);
  if (is_ipv4()) {
    mix(&v4(storage_).sin_addr, 4);
    mix(&v4(storage_).sin_port, 2);
  } else {
    mix(&v6of(storage_).sin6_addr, 16);
    mix(&v6of(storage_).sin6_port, 2);
  }
  return static_cast<std::size_t>(h);
}

}  // namespace lyr
