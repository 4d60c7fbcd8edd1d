#pragma once
// ChaCha20-Poly1305 packet cipher. Payload after encryption:
//   E(P) || tag 16 || random 4 [|| finger 12 over E(P) || tag]
// The random bytes, carried in the clear, are XORed into nonce bytes 8..11.

#include <optional>

#include "cipher/evp_cipher.hpp"
#include "cipher/finger.hpp"
#include "cipher/raw_packet.hpp"

namespace lyr::cipher {

class ChaCha20Poly1305Cipher {
 public:
  ChaCha20Poly1305Cipher(std::span<const std::uint8_t, 32> key, std::optional<Finger> finger);

  Status encrypt(RawPacket& p);
  Status decrypt(RawPacket& p);

  std::span<const std::uint8_t> raw_key() const { return aead_.key(); }
  bool has_finger() const { return finger_.has_value(); }
  std::size_t growth() const;

 private:
  Aead aead_;
  std::optional<Finger> finger_;
};

}  // namespace lyr::cipher
