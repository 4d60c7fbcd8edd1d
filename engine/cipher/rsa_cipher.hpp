#pragma once
// RsaCipher: the server's RSA public key, used once per connection to seal the secret-handshake
// packet that carries our session key (RSAES-PKCS1-v1_5). Immutable; copies share the key.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol/net_packet.hpp"

struct evp_pkey_st;

namespace lyr::cipher {

class RsaCipher {
 public:
  // Spare bytes the packet to seal needs behind data_len: 16 random bytes and a 16-byte check.
  static constexpr std::size_t kSpareNeeded = 32;

  // `der`: a DER SubjectPublicKeyInfo holding an RSA key, nothing before or after it.
  static Result<RsaCipher> new_(std::span<const std::uint8_t> der);

  // Standard Base64 of SHA-256 over the key's SubjectPublicKeyInfo as we encode it again.
  const std::string& finger() const { return finger_; }
  // That encoding (DER SubjectPublicKeyInfo).
  std::span<const std::uint8_t> public_key_der() const { return der_; }
  // The modulus length k in bytes.
  std::size_t key_len() const { return key_len_; }

  // Seals the packet's payload P as RSA(P || random 16 || SHA-256(P || random || nonce)[16..32])
  // and returns a new packet of 12 + k bytes with the same header. The input packet is scratch:
  // its data_len grows by 32 and the spare bytes receive the random bytes and the check.
  template <class B>
  Result<OwnedPacket> encrypt(NetPacket<B>& packet) const {
    std::size_t len = packet.data_len();
    auto sealed = encrypt_raw(packet.raw_buffer(), len);
    if (len != packet.data_len()) (void)packet.set_data_len(len);
    return sealed;
  }
  Result<OwnedPacket> encrypt_raw(std::span<std::uint8_t> buf, std::size_t& data_len) const;

 private:
  RsaCipher(std::shared_ptr<evp_pkey_st> key, std::vector<std::uint8_t> der, std::string finger,
            std::size_t key_len)
      : key_(std::move(key)), der_(std::move(der)), finger_(std::move(finger)), key_len_(key_len) {}

  std::shared_ptr<evp_pkey_st> key_;
  std::vector<std::uint8_t> der_;
  std::string finger_;
  std::size_t key_len_;
};

}  // namespace lyr::cipher
