#pragma once
// ChaCha20 stream packet cipher, without a tag: only the finger, when present, guards the packet.
// Payload after encryption:
//   E(P) || random 4 [|| finger 12 over E(P)]
// The random bytes, carried in the clear, are XORed into nonce bytes 8..11; the block counter
// starts at 0.

#include <optional>

#include "cipher/evp_cipher.hpp"
#include "cipher/finger.hpp"
#include "cipher/raw_packet.hpp"

namespace lyr::cipher {

class ChaCha20Cipher {
 public:
  ChaCha20Cipher(std::span<const std::uint8_t, 32> key, std::optional<Finger> finger);

  Status encrypt(RawPacket& p);
  Status decrypt(RawPacket& p);

  std::span<const std::uint8_t> raw_key() const { return stream_.key(); }
  bool has_finger() const { return finger_.has_value(); }
  std::size_t growth() const;

 private:
  Chacha20Stream stream_;
  std::optional<Finger> finger_;
};

}  // namespace lyr::cipher
