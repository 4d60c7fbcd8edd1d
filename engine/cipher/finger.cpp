/*
 * Derives the key from the token and routes both making and checking a tag through
 * calculate_finger, so the two cannot differ. gen_random_nonce changes the nonce in place, so a
 * tag computed before it no longer matches.
 */
#include "cipher/finger.hpp"

#include <openssl/crypto.h>

#include "cipher/random.hpp"

namespace lyr::cipher {

Finger Finger::new_(std::span<const std::uint8_t> token) {
  return Finger(sha256({token}));
}

Finger::Tag Finger::calculate_finger(const Nonce& nonce, std::span<const std::uint8_t> covered) {
  const Sha256Digest d = sha256({nonce, covered, key_});
  Tag tag;
  // The digest has 32 bytes, so this copies bytes 20 to 31.
  std::copy(d.end() - kLen, d.end(), tag.begin());
  return tag;
}

bool Finger::check(const Nonce& nonce, std::span<const std::uint8_t> covered,
                   std::span<const std::uint8_t, kLen> tag) {
  const Tag expected = calculate_finger(nonce, covered);
  return CRYPTO_memcmp(expected.data(), tag.data(), kLen) == 0;
}

Finger::RandomWord Finger::gen_random_nonce(Nonce& nonce) {
  RandomWord r;
  packet_random_bytes(r);
  mix_random_word(nonce, r);
  // Whoever holds this word can repeat the XOR; applying it twice restores the nonce.
  return r;
}

}  // namespace lyr::cipher
