/*
 * Sets the pause before the next public address check from how complete the NAT picture is.
 */
#include "handle/maintain/nat_tasks.hpp"

#include <algorithm>

namespace lyr::handle::maintain {

std::chrono::seconds addr_request_delay(const nat::NatInfo& info, std::size_t index,
                                        std::size_t ipv4_socket_count) {
  using std::chrono::seconds;
  const bool port_missing =
      std::find(info.public_ports.begin(), info.public_ports.end(), 0) != info.public_ports.end();
  if (port_missing || info.public_ips.empty()) return seconds(3);
  if (info.nat_type == nat::NatType::Symmetric) return seconds(600);
  // With 3 sockets, indexes 0 and 1 wait 9 s and index 2 waits 19 s.
  return index + 1 == ipv4_socket_count ? seconds(19) : seconds(9);
}

}  // namespace lyr::handle::maintain
