#pragma once
// The packet as the ciphers work on it: the whole buffer (spare room included) and the bytes in
// use. One non-template view, so the cipher code is compiled once for every NetPacket buffer kind.

#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/packet_nonce.hpp"
#include "protocol/protocol.hpp"

namespace lyr::cipher {

// The largest payload (everything behind the header) an encrypted packet may have.
inline constexpr std::size_t kMaxPayload = 65495;

struct RawPacket {
  std::span<std::uint8_t> buf;  // the whole buffer
  std::size_t data_len;         // 12 <= data_len <= buf.size(), checked by the caller

  std::size_t payload_len() const { return data_len - protocol::kHeaderLen; }
  std::size_t spare_len() const { return buf.size() - data_len; }
  // Payload bytes [from, from + n), which may reach into the spare room.
  std::span<std::uint8_t> at(std::size_t from, std::size_t n) const {
    return buf.subspan(protocol::kHeaderLen + from, n);
  }
  Nonce nonce() const { return packet_nonce(buf); }
  bool is_encrypt() const { return (buf[0] & 0x80) != 0; }
  void set_encrypt_flag(bool on) {
    buf[0] = static_cast<std::uint8_t>(on ? (buf[0] | 0x80) : (buf[0] & ~0x80));
  }
};

}  // namespace lyr::cipher
