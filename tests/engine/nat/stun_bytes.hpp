#pragma once
// STUN messages written by hand for the tests, straight from the RFC 5389 / RFC 3489 layouts.
// Nothing here uses the engine's codec: these bytes are what the tests hold it against.

#include <array>
#include <cstdint>
#include <vector>

#include "tests/engine/proto/wire_bytes.hpp"

namespace lyr::test::stun {

constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::uint16_t kSuccess = 0x0101;
constexpr std::uint16_t kMapped = 0x0001;
constexpr std::uint16_t kChanged = 0x0005;
constexpr std::uint16_t kXorMapped = 0x0020;
constexpr std::uint16_t kSoftware = 0x8022;

using Tid = std::array<std::uint8_t, 12>;
using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// The transaction id of a request (bytes 8..19).
inline Tid tid_of(const Bytes& request) {
  Tid t{};
  for (std::size_t i = 0; i < t.size() && 8 + i < request.size(); ++i) t[i] = request[8 + i];
  return t;
}

// A 96-bit transaction id from its high 32 and low 64 bits.
inline Tid tid(std::uint32_t high, std::uint64_t low) {
  Bytes b;
  put32(b, high);
  put32(b, static_cast<std::uint32_t>(low >> 32));
  put32(b, static_cast<std::uint32_t>(low));
  Tid t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = b[i];
  return t;
}

// type, length, value, zero padding to a multiple of 4.
inline Bytes attr(std::uint16_t type, const Bytes& value) {
  Bytes b;
  put16(b, type);
  put16(b, static_cast<std::uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}

// MAPPED-ADDRESS / CHANGED-ADDRESS value: reserved, family, port, address.
inline Bytes addr4(V4 ip, std::uint16_t port) {
  Bytes b{0, 0x01};
  put16(b, port);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}
inline Bytes addr6(V6 ip, std::uint16_t port) {
  Bytes b{0, 0x02};
  put16(b, port);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

// XOR-MAPPED-ADDRESS values: port XOR the cookie's high half, address XOR the cookie (IPv4) or
// the cookie followed by the transaction id (IPv6).
inline Bytes xor4(V4 ip, std::uint16_t port) {
  Bytes b{0, 0x01};
  put16(b, static_cast<std::uint16_t>(port ^ (kCookie >> 16)));
  for (std::size_t i = 0; i < 4; ++i) {
    b.push_back(static_cast<std::uint8_t>(ip[i] ^ (kCookie >> (24 - 8 * i))));
  }
  return b;
}
inline Bytes xor6(V6 ip, std::uint16_t port, const Tid& t) {
  Bytes b{0, 0x02};
  put16(b, static_cast<std::uint16_t>(port ^ (kCookie >> 16)));
  for (std::size_t i = 0; i < 16; ++i) {
    const auto key = i < 4 ? static_cast<std::uint8_t>(kCookie >> (24 - 8 * i)) : t[i - 4];
    b.push_back(static_cast<std::uint8_t>(ip[i] ^ key));
  }
  return b;
}

// A whole message: header with the attributes' length, then the attributes.
inline Bytes message(const Tid& t, const std::vector<Bytes>& attrs, std::uint16_t type = kSuccess,
                     std::uint32_t cookie = kCookie) {
  Bytes body;
  for (const Bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes b;
  put16(b, type);
  put16(b, static_cast<std::uint16_t>(body.size()));
  put32(b, cookie);
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A plain answer to `request`: MAPPED-ADDRESS, and CHANGED-ADDRESS when a port is given.
inline Bytes answer(const Bytes& request, V4 ip, std::uint16_t port, V4 changed_ip = {},
                    std::uint16_t changed_port = 0) {
  std::vector<Bytes> attrs{attr(kMapped, addr4(ip, port))};
  if (changed_port != 0) attrs.push_back(attr(kChanged, addr4(changed_ip, changed_port)));
  return message(tid_of(request), attrs);
}

}  // namespace lyr::test::stun
