#include "packet/checksum.hpp"

namespace lyr::packet {

namespace {

std::uint16_t fold(std::uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::uint16_t cal_checksum(std::span<const std::uint8_t> bytes) {
  // 64 bits so that no input length can overflow the sum before folding.
  std::uint64_t sum = 0;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (i < n) sum += std::uint32_t{bytes[i]} << 8;
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // Two 16-bit words a step, as one big-endian 32-bit number: the one's-complement sum does not
  // care how the words are grouped, only the final fold does. 2^32 steps cannot overflow.
  std::uint64_t sum = initial;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 4; p += 4, n -= 4) {
    sum += (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  }
  if (n >= 2) {
    sum += (std::uint32_t{p[0]} << 8) | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += std::uint32_t{p[0]} << 8;
  return fold(sum);
}

std::uint16_t pseudo_header_sum(const std::uint8_t* source, const std::uint8_t* destination,
                                std::uint8_t protocol, std::uint16_t length) {
  std::uint64_t sum = std::uint64_t{protocol} + length;
  for (int i = 0; i < 4; i += 2) {
    sum += (std::uint32_t{source[i]} << 8) | source[i + 1];
    sum += (std::uint32_t{destination[i]} << 8) | destination[i + 1];
  }
  return fold(sum);
}

}  // namespace lyr::packet
