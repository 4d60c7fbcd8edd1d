#pragma once
// The finger tag: 12 bytes that bind a packet to the group token. Any holder of the token can
// compute it, so it tells members from strangers; it is not a secret-key MAC.

#include <array>
#include <cstdint>
#include <span>

#include "cipher/packet_nonce.hpp"
#include "cipher/sha256.hpp"

namespace lyr::cipher {

class Finger {
 public:
  static constexpr std::size_t kLen = 12;
  using Tag = std::array<std::uint8_t, kLen>;
  using RandomWord = std::array<std::uint8_t, 4>;

  // Finger key = SHA-256 of the token bytes.
  static Finger new_(std::span<const std::uint8_t> token);

  // The last 12 bytes of SHA-256(nonce || covered || finger key).
  Tag calculate_finger(const Nonce& nonce, std::span<const std::uint8_t> covered);
  // True when `tag` is the finger of (nonce, covered); compared in constant time.
  bool check(const Nonce& nonce, std::span<const std::uint8_t> covered,
             std::span<const std::uint8_t, kLen> tag);

  // Draws 4 random bytes, XORs byte k into nonce byte 8 + k and returns them.
  static RandomWord gen_random_nonce(Nonce& nonce);

  std::span<const std::uint8_t, 32> key() const { return key_; }

 private:
  explicit Finger(const Sha256Digest& key) : key_(key) {}

  Sha256Digest key_;
};

}  // namespace lyr::cipher
