/*
 * Decides whether a packet stays on this device or is relayed, and formats header bytes for log
 * lines.
 */
#include "handle/recv_data/recv_rules.hpp"

#include <fmt/format.h>

namespace lyr::handle::recv_data {

bool is_for_this_device(Ipv4Addr destination, const CurrentDeviceInfo& current) {
  static constexpr Ipv4Addr kUnregistered{0, 0, 0, 2};
  return destination.is_broadcast() || destination == current.virtual_ip ||
         destination.is_multicast() || destination.is_unspecified() ||
         destination == kUnregistered || destination == current.broadcast_ip;
}

std::string head_text(std::span<const std::uint8_t> head) {
  // The bytes print as decimal numbers; an empty span gives "[]".
  return fmt::format("[{}]", fmt::join(head, ", "));
}

}  // namespace lyr::handle::recv_data
