/*
 * Converts IPv6 addresses between the system form, sixteen octets and text, and sorts IPv4 and
 * IPv6 addresses into usable or global ones and the rest. The functions share no state. The IPv4
 * block test compares numeric prefixes, while the IPv6 test first joins the octets into eight
 * 16-bit groups and matches on those.
 */
#include "nat/address_class.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace lyr::nat {
namespace {

// Whether `ip` lies in net/bits (1 ≤ bits ≤ 32).
constexpr bool in_block(std::uint32_t ip, std::uint32_t net, int bits) {
  return (ip >> (32 - bits)) == (net >> (32 - bits));
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return Ipv4Addr(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                  static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d))
      .to_u32();
}

}  // namespace

Ipv6Octets to_octets(const in6_addr& addr) {
  Ipv6Octets out{};
  std::memcpy(out.data(), addr.s6_addr, out.size());
  return out;
}

in6_addr to_in6(const Ipv6Octets& octets) {
  in6_addr out{};
  std::memcpy(out.s6_addr, octets.data(), octets.size());
  return out;
}

std::string ipv6_to_string(const Ipv6Octets& octets) {
  const in6_addr addr = to_in6(octets);
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &addr, buf, sizeof buf);
  return buf;
}

bool is_usable_public_ipv4(Ipv4Addr ip) {
  return !(ip.is_unspecified() || ip.is_broadcast() || ip.is_loopback() || ip.is_multicast() ||
           ip.is_private());
}

bool is_global_ipv4(Ipv4Addr ip) {
  const std::uint32_t a = ip.to_u32();
  // Settled first because two addresses of this block count as global; in the list below the whole
  // /24 would be refused.
  if (in_block(a, v4(192, 0, 0, 0), 24)) return a == v4(192, 0, 0, 9) || a == v4(192, 0, 0, 10);
  return !(in_block(a, v4(0, 0, 0, 0), 8) || in_block(a, v4(10, 0, 0, 0), 8) ||
           in_block(a, v4(100, 64, 0, 0), 10) || in_block(a, v4(127, 0, 0, 0), 8) ||
           in_block(a, v4(169, 254, 0, 0), 16) || in_block(a, v4(172, 16, 0, 0), 12) ||
           in_block(a, v4(192, 0, 2, 0), 24) || in_block(a, v4(192, 168, 0, 0), 16) ||
           in_block(a, v4(198, 18, 0, 0), 15) || in_block(a, v4(198, 51, 100, 0), 24) ||
           in_block(a, v4(203, 0, 113, 0), 24) || in_block(a, v4(240, 0, 0, 0), 4));
}

bool is_ipv6_global(const Ipv6Octets& ip) {
  std::array<std::uint16_t, 8> s{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  }
  const bool zero_0_to_4 = s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[4] == 0;
  const bool unspecified = zero_0_to_4 && s[5] == 0 && s[6] == 0 && s[7] == 0;
  const bool loopback = zero_0_to_4 && s[5] == 0 && s[6] == 0 && s[7] == 1;
  const bool v4_mapped = zero_0_to_4 && s[5] == 0xFFFF;
  const bool nat64_local = s[0] == 0x64 && s[1] == 0xFF9B && s[2] == 1;
  const bool discard_only = s[0] == 0x100 && s[1] == 0 && s[2] == 0 && s[3] == 0;
  // A /23 fixes the first group and the top 7 bits of the second, hence s[1] below 0x200.
  // ietf_global leaves out s[0], so it means something only together with this flag.
  const bool ietf_assignment = s[0] == 0x2001 && s[1] < 0x200;
  const bool ietf_global = (s[1] == 1 && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0 &&
                            s[6] == 0 && (s[7] == 1 || s[7] == 2)) ||
                           s[1] == 3 || (s[1] == 4 && s[2] == 0x112) ||
                           (s[1] >= 0x20 && s[1] <= 0x2F);
  const bool documentation = s[0] == 0x2001 && s[1] == 0xDB8;
  // The mask keeps 7 bits, so 0xFD12 gives 0xFC00 and matches too; the next one keeps 10 and
  // covers 0xFE80 to 0xFEBF.
  const bool unique_local = (s[0] & 0xFE00) == 0xFC00;
  const bool link_local = (s[0] & 0xFFC0) == 0xFE80;
  return !(unspecified || loopback || v4_mapped || nat64_local || discard_only ||
           (ietf_assignment && !ietf_global) || documentation || unique_local || link_local);
}

}  // namespace lyr::nat
