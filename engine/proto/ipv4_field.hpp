#pragma once
// IPv4 addresses in fixed32 fields: the field holds the number whose big-endian bytes are the
// octets, so the wire (little-endian fixed32) shows the octets last first. 0.0.0.0 is 0 and
// therefore absent from the encoding.

#include <cstdint>

#include "util/ipv4_addr.hpp"

namespace lyr::proto {

constexpr std::uint32_t to_fixed32(Ipv4Addr addr) {
  return addr.to_u32();
}
constexpr Ipv4Addr from_fixed32(std::uint32_t value) {
  return Ipv4Addr(value);
}

}  // namespace lyr::proto
