#pragma once
// Which of a peer's advertised addresses are worth punching at.

#include "nat/nat_info.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::channel {

// Whether `ip` lies in the virtual network (network, netmask).
constexpr bool in_virtual_network(Ipv4Addr ip, Ipv4Addr network, Ipv4Addr netmask) {
  return (ip.to_u32() & netmask.to_u32()) == network.to_u32();
}

// Keeps only the public addresses that are globally routable and outside our own virtual
// network (a peer reached through the overlay is no punch target), drops the ports not yet
// learned (0; order kept), and forgets a LAN address that lies inside our virtual network.
void clean_peer_info(nat::NatInfo& info, Ipv4Addr own_network, Ipv4Addr own_netmask);

}  // namespace lyr::channel
