#pragma once
// Packets for the compression tests: overlay packets carrying IPv4 packets that compress well,
// and payloads that do not compress at all.

#include <cstdint>
#include <random>
#include <vector>

namespace lyr::compression::test {

using Bytes = std::vector<std::uint8_t>;

// An overlay header (IpTurn/Ipv4Data, TTL 0x66, 10.26.0.2 -> 10.26.0.3) and an IPv4/UDP packet
// whose payload repeats a line of text, `total` bytes in all.
inline Bytes overlay_ip_packet(std::size_t total) {
  Bytes p = {0x02, 4, 4, 0x66, 10, 26, 0, 2, 10, 26, 0, 3};
  const Bytes ip_head = {0x45, 0, 0,  0,  0x12, 0x34, 0x40, 0,  64, 17,
                         0,    0, 10, 26, 0,    2,    10,   26, 0,  3};
  p.insert(p.end(), ip_head.begin(), ip_head.end());
  const char line[] = "GET /api/services HTTP/1.1\r\nHost: 10.26.0.3\r\n";
  for (std::size_t i = 0; p.size() < total; ++i) {
    p.push_back(static_cast<std::uint8_t>(line[i % (sizeof(line) - 1)]));
  }
  p.resize(total);
  return p;
}

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

}  // namespace lyr::compression::test
