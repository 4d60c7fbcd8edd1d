#pragma once
// The local addresses the system would use for outgoing traffic: a UDP socket is connected to a
// public probe address (nothing is sent) and its local address read back.

#include <optional>
#include <string_view>

#include "nat/address_class.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::nat {

// Well-known public addresses, port 80. Only connected to, never sent to.
struct ProbeAddresses {
  std::string_view ipv4;
  std::string_view ipv6;
};
inline constexpr ProbeAddresses kProbeAddresses{"1.1.1.1:80", "[2606:4700:4700::1111]:80"};

// The probes: the local address or the I/O error.
Result<Ipv4Addr> local_ipv4_(std::string_view probe = kProbeAddresses.ipv4);
Result<Ipv6Octets> local_ipv6_(std::string_view probe = kProbeAddresses.ipv6);

// The local IPv4; none (warn "获取ipv4失败：...") when the probe fails.
std::optional<Ipv4Addr> local_ipv4(std::string_view probe = kProbeAddresses.ipv4);
// The local IPv6 when it is global; none when it is not or the probe fails (warn
// "获取ipv6失败：...").
std::optional<Ipv6Octets> local_ipv6(std::string_view probe = kProbeAddresses.ipv6);

}  // namespace lyr::nat
