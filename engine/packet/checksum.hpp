#pragma once
// The Internet checksum (RFC 1071) of IPv4 headers, ICMP messages and TCP/UDP segments.

#include <cstdint>
#include <span>

namespace lyr::packet {

// One's-complement sum of big-endian 16-bit words (an odd last byte is the high byte of a word
// whose low byte is 0), complemented. Over bytes that include a correct checksum it gives 0.
std::uint16_t cal_checksum(std::span<const std::uint8_t> bytes);

// The same sum added to `initial`, folded to 16 bits but not complemented: the partial sum that
// checksums over several ranges are made of. Fast: four bytes per step.
std::uint16_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);

// The partial sum of the IPv4 pseudo header of a TCP or UDP segment: source, destination (4
// bytes each, as in the header), protocol and the segment's length (its header included).
std::uint16_t pseudo_header_sum(const std::uint8_t* source, const std::uint8_t* destination,
                                std::uint8_t protocol, std::uint16_t length);

// The checksum a TCP or UDP header carries for a segment whose partial sum (pseudo header and
// bytes, checksum field zero) is `sum`. A UDP checksum of 0 means "none", so 0 is sent as 0xFFFF;
// the kernel does the same for every protocol, and so do we.
constexpr std::uint16_t finish_checksum(std::uint16_t sum) {
  const auto check = static_cast<std::uint16_t>(~sum);
  return check == 0 ? 0xFFFF : check;
}

}  // namespace lyr::packet
