#pragma once
// Which of a peer's advertised addresses are worth punching at.

#include <cstddef>

#include "nat/nat_info.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::channel {

// Whether `ip` lies in the virtual network (network, netmask).
constexpr bool in_virtual_network(Ipv4Addr ip, Ipv4Addr network, Ipv4Addr netmask) {
  return (ip.to_u32() & netmask.to_u32()) == network.to_u32();
}

// The peer describes itself, so its lists are capped at what a real device shows: a public
// address or two per NAT (a handful with several uplinks or a pooling carrier NAT), and one port
// per main socket (two unless configured otherwise). Beyond these a job would only fire at
// targets the sender picks, for as long as it likes.
inline constexpr std::size_t kMaxPeerAddresses = 8;
inline constexpr std::size_t kMaxPeerPorts = 16;

// Keeps only the public addresses that are globally routable and outside our own virtual
// network (a peer reached through the overlay is no punch target), drops the ports not yet
// learned (0) and repeated entries (first one kept, order kept), cuts each list to its cap, and
// forgets a LAN address that lies inside our virtual network.
void clean_peer_info(nat::NatInfo& info, Ipv4Addr own_network, Ipv4Addr own_netmask);

}  // namespace lyr::channel
