#pragma once
// AES-GCM packet cipher (128- or 256-bit key). Payload after encryption:
//   with finger:    E(P || random 4) || tag 16 || finger 12
//   without finger: E(P || filler 12 || random 4) || tag 16
// The packet nonce is used as it is; the random bytes ride inside the encrypted part.

#include <optional>

#include "cipher/evp_cipher.hpp"
#include "cipher/finger.hpp"
#include "cipher/raw_packet.hpp"

namespace lyr::cipher {

class AesGcmCipher {
 public:
  static constexpr std::size_t kGrowth = 32;

  // key: 16 bytes (AES-128) or 32 (AES-256).
  AesGcmCipher(std::span<const std::uint8_t> key, std::optional<Finger> finger);

  Status encrypt(RawPacket& p);
  Status decrypt(RawPacket& p);

  bool is_aes256() const { return aead_.algorithm() == AeadAlgorithm::Aes256Gcm; }
  std::span<const std::uint8_t> raw_key() const { return aead_.key(); }
  bool has_finger() const { return finger_.has_value(); }

 private:
  Aead aead_;
  std::optional<Finger> finger_;
};

}  // namespace lyr::cipher
