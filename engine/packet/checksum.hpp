#pragma once
// The Internet checksum (RFC 1071) of IPv4 headers and ICMP messages.

#include <cstdint>
#include <span>

namespace lyr::packet {

// One's-complement sum of big-endian 16-bit words (an odd last byte is the high byte of a word
// whose low byte is 0), complemented. Over bytes that include a correct checksum it gives 0.
std::uint16_t cal_checksum(std::span<const std::uint8_t> bytes);

}  // namespace lyr::packet
