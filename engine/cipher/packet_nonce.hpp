#pragma once
// The 12-byte packet nonce, built from the header of the packet being processed. Sender and
// receiver compute it from the same header, so every field it covers is bound to the packet. The
// encrypted flag and the remaining TTL stay out: relays lower the remaining TTL.

#include <array>
#include <cstdint>
#include <span>

namespace lyr::cipher {

using Nonce = std::array<std::uint8_t, 12>;

// header: at least the 12 header bytes.
inline Nonce packet_nonce(std::span<const std::uint8_t> header) {
  Nonce n{};
  for (std::size_t i = 0; i < 8; ++i) n[i] = header[4 + i];  // source, destination
  n[8] = header[1];                                          // protocol
  n[9] = header[2];                                          // transport
  n[10] = (header[0] & 0x40) != 0 ? 1 : 0;                   // gateway flag
  n[11] = header[3] >> 4;                                    // initial TTL
  return n;
}

// The stream models vary the nonce per packet: random byte k is XORed into nonce byte 8 + k.
inline void mix_random_word(Nonce& nonce, std::span<const std::uint8_t, 4> word) {
  for (std::size_t k = 0; k < word.size(); ++k) nonce[8 + k] ^= word[k];
}

}  // namespace lyr::cipher
