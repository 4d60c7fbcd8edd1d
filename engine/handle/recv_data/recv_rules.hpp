#pragma once
// The dispatcher's decisions about one received packet, kept apart so they can be checked alone.

#include <cstdint>
#include <span>
#include <string>

#include "handle/current_device.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::handle::recv_data {

// The remaining TTL (low nibble) must be at least 1 and at most the initial TTL (high nibble).
constexpr bool ttl_ok(std::uint8_t ttl_byte) {
  const std::uint8_t remaining = ttl_byte & 0x0F;
  const std::uint8_t initial = ttl_byte >> 4;
  return static_cast<std::uint8_t>(remaining - 1) < initial;
}

// Broadcast, multicast, our own virtual and broadcast addresses, 0.0.0.0, and 0.0.0.2 (the
// source of every device before it registers) are ours; the rest is relayed.
bool is_for_this_device(Ipv4Addr destination, const CurrentDeviceInfo& current);

// The 12 header bytes as a list of numbers, "[66, 1, 6, 255, ...]", for log lines.
std::string head_text(std::span<const std::uint8_t> head);

}  // namespace lyr::handle::recv_data
