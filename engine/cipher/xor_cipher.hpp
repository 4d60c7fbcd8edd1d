#pragma once
// The XOR model: payload byte i ^= key[i mod 32], no growth. It hides nothing from anyone who
// looks twice; peers that chose it rely on these exact bytes.

#include <array>
#include <cstdint>

#include "cipher/raw_packet.hpp"
#include "util/result.hpp"

namespace lyr::cipher {

class XorCipher {
 public:
  explicit XorCipher(const std::array<std::uint8_t, 32>& key) : key_(key) {}

  Status encrypt(RawPacket& p);
  Status decrypt(RawPacket& p);

  std::span<const std::uint8_t> raw_key() const { return key_; }

 private:
  void apply(RawPacket& p) const;

  std::array<std::uint8_t, 32> key_;
};

// The none model: packets travel in the clear; an encrypted one cannot be read.
class NoneCipher {
 public:
  Status encrypt(RawPacket&) { return ok(); }
  Status decrypt(RawPacket& p) {
    if (p.is_encrypt()) return Error::invalid_data("not key");
    return ok();
  }
};

}  // namespace lyr::cipher
