#pragma once
// Cipher: the packet cipher of one session, one variant per model. It encrypts and decrypts an
// overlay packet in place, growing it into the spare room behind data_len.
//
// A Cipher holds OpenSSL contexts keyed once at construction and reused for every packet, so it
// must not be used by two threads at once: each thread works with its own copy (a copy is deep
// and keys its own contexts).

#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "cipher/aes_gcm_cipher.hpp"
#include "cipher/chacha20_cipher.hpp"
#include "cipher/chacha20_poly1305_cipher.hpp"
#include "cipher/cipher_model.hpp"
#include "cipher/xor_cipher.hpp"
#include "protocol/net_packet.hpp"

namespace lyr::cipher {

class Cipher {
 public:
  using Variant =
      std::variant<AesGcmCipher, ChaCha20Poly1305Cipher, ChaCha20Cipher, XorCipher, NoneCipher>;

  // The peer cipher, derived from the group password (unsalted SHA-256, as peers derive it).
  // No password gives the none cipher whatever the model. With a finger token every packet
  // carries a finger tag of it. Fails for XOR with a finger token and for XOR with an empty
  // password.
  static Result<Cipher> new_password(CipherModel model, std::optional<std::string_view> password,
                                     std::optional<std::string_view> finger_token);
  // The server cipher: AES-256-GCM with the session key and a finger of the token.
  static Cipher new_key(std::span<const std::uint8_t, 32> key, std::string_view token);
  // The none cipher.
  static Cipher none() { return Cipher(NoneCipher{}); }

  // Encrypts the packet in place; data_len grows by the model's trailer.
  template <class B>
  Status encrypt_ipv4(NetPacket<B>& packet) {
    return with_raw(packet, &Cipher::encrypt_raw);
  }
  // Decrypts the packet in place; data_len shrinks by the model's trailer. A failure may leave
  // the payload half transformed: drop the packet.
  template <class B>
  Status decrypt_ipv4(NetPacket<B>& packet) {
    return with_raw(packet, &Cipher::decrypt_raw);
  }

  // The same over a raw buffer and its bytes in use; data_len changes only on success.
  Status encrypt_raw(std::span<std::uint8_t> buf, std::size_t& data_len);
  Status decrypt_raw(std::span<std::uint8_t> buf, std::size_t& data_len);

  // The key bytes (16 or 32 for AES-GCM, 32 otherwise); none for the none cipher.
  std::optional<std::span<const std::uint8_t>> raw_key() const;
  CipherModel model() const;
  bool has_finger() const;
  const Variant& variant() const { return inner_; }

 private:
  explicit Cipher(Variant inner) : inner_(std::move(inner)) {}

  template <class B>
  Status with_raw(NetPacket<B>& packet,
                  Status (Cipher::*op)(std::span<std::uint8_t>, std::size_t&)) {
    std::size_t len = packet.data_len();
    LYR_TRY((this->*op)(packet.raw_buffer(), len));
    return packet.set_data_len(len);
  }

  Variant inner_;
};

}  // namespace lyr::cipher
