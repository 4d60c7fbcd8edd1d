#include "packet/checksum.hpp"

namespace lyr::packet {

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

}  // namespace lyr::packet
