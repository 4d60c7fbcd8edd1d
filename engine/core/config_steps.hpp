#pragma once
// The checks and normalisations that turn the caller's raw configuration values into the
// engine's: ports completed, identity lengths checked, the address scheme read, external routes
// masked and sorted. None of them touches the network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel/route_table.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::core {

// A network reached through a peer: packets for destination/mask go to the peer `next_hop`.
struct InIp {
  std::uint32_t destination = 0;
  std::uint32_t mask = 0;
  Ipv4Addr next_hop;

  bool operator==(const InIp&) const = default;
};

// A local network into which peers may send.
struct OutIp {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;

  bool operator==(const OutIp&) const = default;
};

// Longest accepted token, device identity and name, in bytes.
inline constexpr std::size_t kMaxIdentityLen = 128;

// STUN servers without a port get the standard one, ":3478".
void complete_stun_servers(std::vector<std::string>& servers);

// Name servers without a port get ":53"; a bare IPv6 address is bracketed first.
void complete_name_servers(std::vector<std::string>& servers);

// Token, device identity and name must each be 1 to 128 bytes, checked in that order.
Status check_identity(std::string_view token, std::string_view device_id, std::string_view name);

struct ServerAddressText {
  channel::ConnectProtocol protocol = channel::ConnectProtocol::UDP;
  std::string text;  // lower-cased, scheme removed

  bool operator==(const ServerAddressText&) const = default;
};

// Reads the scheme of the server address text: "udp://" and "tcp://" choose the transport and
// are removed, no scheme means UDP, WebSocket schemes are refused.
Result<ServerAddressText> split_server_scheme(std::string_view address);

// Masks every destination, then sorts by destination, highest first; equal destinations keep
// the caller's order so the first configured route wins.
void normalize_in_ips(std::vector<InIp>& in_ips);

}  // namespace lyr::core
