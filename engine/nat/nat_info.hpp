#pragma once
// NatInfo: a device's picture of itself from outside (public addresses and ports, NAT type) and
// of its own endpoints. The own picture lives in NatTest; a peer's comes from its PunchInfo.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nat/address_class.hpp"
#include "nat/nat_types.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::nat {

struct NatInfo {
  // Public addresses seen by STUN servers or the server (the own picture holds each once).
  std::vector<Ipv4Addr> public_ips;
  // One per IPv4 main UDP socket, in socket order: its public port, 0 until learned.
  std::vector<std::uint16_t> public_ports;
  // Spread of one local socket's public ports across destinations (0 for a cone NAT).
  std::uint16_t public_port_range = 0;
  NatType nat_type = NatType::Cone;
  // The local address used for outgoing IPv4 traffic.
  std::optional<Ipv4Addr> local_ipv4;
  // A global local IPv6 address.
  std::optional<Ipv6Octets> ipv6;
  // Local ports of the IPv4 main UDP sockets.
  std::vector<std::uint16_t> udp_ports;
  // Local port of the TCP listener.
  std::uint16_t tcp_port = 0;
  // Public port of the TCP link as the server saw it, 0 until learned.
  std::uint16_t public_tcp_port = 0;
  PunchModel punch_model = PunchModel::All;

  // Keeps only usable public addresses (order kept) and a plausible local IPv4 / IPv6; two or
  // more public addresses left mean a symmetric NAT whatever `nat_type` says.
  static NatInfo new_(std::vector<Ipv4Addr> public_ips, std::vector<std::uint16_t> public_ports,
                      std::uint16_t public_port_range, std::optional<Ipv4Addr> local_ipv4,
                      std::optional<Ipv6Octets> ipv6, std::vector<std::uint16_t> udp_ports,
                      std::uint16_t tcp_port, std::uint16_t public_tcp_port, NatType nat_type,
                      PunchModel punch_model);

  // Records what an answer says about main socket `index`: its public port (when not 0 and the
  // socket has a slot) and, when global and new, the address. True when something changed.
  bool update_addr(std::size_t index, Ipv4Addr ip, std::uint16_t port);

  // "NatInfo { public_ips: [..], public_ports: [..], ..., punch_model: All }"
  std::string to_string() const;

  bool operator==(const NatInfo&) const = default;
};

}  // namespace lyr::nat

template <>
struct fmt::formatter<lyr::nat::NatInfo> : fmt::formatter<std::string_view> {
  auto format(const lyr::nat::NatInfo& info, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(info.to_string(), ctx);
  }
};
