#include "channel/punch_peer.hpp"

#include <vector>

#include "nat/address_class.hpp"

namespace lyr::channel {

void clean_peer_info(nat::NatInfo& info, Ipv4Addr own_network, Ipv4Addr own_netmask) {
  std::erase_if(info.public_ips, [&](Ipv4Addr ip) {
    return !nat::is_global_ipv4(ip) || in_virtual_network(ip, own_network, own_netmask);
  });
  std::erase(info.public_ports, std::uint16_t{0});
  std::erase(info.udp_ports, std::uint16_t{0});
  if (info.local_ipv4 && in_virtual_network(*info.local_ipv4, own_network, own_netmask)) {
    info.local_ipv4.reset();
  }
}

}  // namespace lyr::channel
