/*
 * Reduces what a peer says about itself, in place, to a short list of distinct targets outside our
 * virtual network.
 */
#include "channel/punch_peer.hpp"

#include <algorithm>
#include <vector>

#include "nat/address_class.hpp"

namespace lyr::channel {

namespace {

// Drops the entries `drop` names and every repeat of an earlier entry, then cuts to `cap`.
template <class T, class Drop>
void keep_first_unique(std::vector<T>& list, std::size_t cap, Drop drop) {
  std::vector<T> kept;
  kept.reserve(std::min(list.size(), cap));
  for (const T& item : list) {
    // The cap counts entries kept, not entries read: with a cap of 2, the ports 0, 5, 5, 7, 9
    // become 5, 7.
    if (kept.size() == cap) break;
    if (drop(item) || std::find(kept.begin(), kept.end(), item) != kept.end()) continue;
    kept.push_back(item);
  }
  list = std::move(kept);
}

}  // namespace

void clean_peer_info(nat::NatInfo& info, Ipv4Addr own_network, Ipv4Addr own_netmask) {
  keep_first_unique(info.public_ips, kMaxPeerAddresses, [&](Ipv4Addr ip) {
    return !nat::is_global_ipv4(ip) || in_virtual_network(ip, own_network, own_netmask);
  });
  const auto zero = [](std::uint16_t port) { return port == 0; };
  keep_first_unique(info.public_ports, kMaxPeerPorts, zero);
  keep_first_unique(info.udp_ports, kMaxPeerPorts, zero);
  if (info.local_ipv4 && in_virtual_network(*info.local_ipv4, own_network, own_netmask)) {
    info.local_ipv4.reset();
  }
}

}  // namespace lyr::channel
