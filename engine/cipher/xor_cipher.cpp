/*
 * XOR undoes itself, so both directions share apply and differ only in how they treat the
 * encrypted flag.
 */
#include "cipher/xor_cipher.hpp"

namespace lyr::cipher {

void XorCipher::apply(RawPacket& p) const {
  auto payload = p.at(0, p.payload_len());
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key_[i % key_.size()];
}

Status XorCipher::encrypt(RawPacket& p) {
  p.set_encrypt_flag(true);
  apply(p);
  return ok();
}

Status XorCipher::decrypt(RawPacket& p) {
  // Applying the key to a plain packet would scramble it.
  if (!p.is_encrypt()) return Error::invalid_data("not encrypt");
  apply(p);
  p.set_encrypt_flag(false);
  return ok();
}

}  // namespace lyr::cipher
