#pragma once
// Address classes the NAT picture filters by, and the IPv6 address as it is stored there.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

#include "util/ipv4_addr.hpp"

namespace lyr::nat {

// An IPv6 address as its 16 octets in network order.
using Ipv6Octets = std::array<std::uint8_t, 16>;

Ipv6Octets to_octets(const in6_addr& addr);
in6_addr to_in6(const Ipv6Octets& octets);
// The compressed text form ("2001:db8::1").
std::string ipv6_to_string(const Ipv6Octets& octets);

// A public IPv4 worth keeping from a peer or a test: not unspecified, broadcast, loopback,
// multicast or private.
bool is_usable_public_ipv4(Ipv4Addr ip);

// A globally routable IPv4: none of the special-purpose blocks (this network, private, shared,
// loopback, link-local, protocol assignments but 192.0.0.9/.10, documentation, benchmarking,
// reserved with broadcast). Multicast counts as global.
bool is_global_ipv4(Ipv4Addr ip);

// A globally routable IPv6: not unspecified, loopback, IPv4-mapped, 64:ff9b:1::/48, discard-only,
// the non-global part of 2001::/23, documentation, unique-local or link-local.
bool is_ipv6_global(const Ipv6Octets& ip);

}  // namespace lyr::nat
