/*
 * Builds a packet cipher from a password or session key and sends each packet to the variant it
 * holds. Passwords are hashed to key bytes, in a way that depends on the model. Both raw calls go
 * through on_raw, which checks the lengths, lets the chosen cipher work on a RawPacket view and
 * hands the new length back. The query methods read the active variant.
 */
#include "cipher/cipher.hpp"

#include "cipher/sha256.hpp"
#include "cipher/simple_hash.hpp"

namespace lyr::cipher {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<Finger> finger_of(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  return Finger::new_(bytes_of(*token));
}

// Applies `op` to a checked raw view and writes data_len back only when it succeeded.
template <class Op>
Status on_raw(std::span<std::uint8_t> buf, std::size_t& data_len, Op&& op) {
  // The lower bound lets the ciphers subtract the header length without wrapping; the upper one
  // keeps the view inside buf.
  if (data_len < protocol::kHeaderLen || data_len > buf.size()) {
    return Error::invalid_data("data_len invalid");
  }
  RawPacket p{buf, data_len};
  LYR_TRY(op(p));
  data_len = p.data_len;
  return ok();
}

}  // namespace

Result<Cipher> Cipher::new_password(CipherModel model, std::optional<std::string_view> password,
                                    std::optional<std::string_view> finger_token) {
  // Tested before the model, so XOR with a finger token but no password yields the none cipher,
  // not an error.
  if (!password) return none();
  const Sha256Digest digest = sha256({bytes_of(*password)});
  switch (model) {
    case CipherModel::AesGcm: {
      // Size counts bytes: a 7-byte password takes the first 16 digest bytes for AES-128, an
      // 8-byte one all 32 for AES-256.
      const std::size_t key_len = password->size() < 8 ? 16 : 32;
      return Cipher(AesGcmCipher(std::span(digest).first(key_len), finger_of(finger_token)));
    }
    case CipherModel::Chacha20Poly1305:
      return Cipher(ChaCha20Poly1305Cipher(digest, finger_of(finger_token)));
    case CipherModel::Chacha20:
      return Cipher(ChaCha20Cipher(digest, finger_of(finger_token)));
    case CipherModel::Xor:
      if (finger_token) {
        return Error(std::string("'finger' and 'xor' cannot be used simultaneously"),
                     ErrorKind::InvalidInput);
      }
      if (password->empty()) {
        return Error(std::string("xor needs a non-empty password"), ErrorKind::InvalidInput);
      }
      return Cipher(XorCipher(simple_hash(bytes_of(*password))));
    case CipherModel::None:
      return none();
  }
  return Error(std::string("unknown cipher model"), ErrorKind::InvalidInput);
}

Cipher Cipher::new_key(std::span<const std::uint8_t, 32> key, std::string_view token) {
  return Cipher(AesGcmCipher(key, Finger::new_(bytes_of(token))));
}

Status Cipher::encrypt_raw(std::span<std::uint8_t> buf, std::size_t& data_len) {
  return on_raw(buf, data_len, [this](RawPacket& p) {
    return std::visit([&](auto& c) { return c.encrypt(p); }, inner_);
  });
}

Status Cipher::decrypt_raw(std::span<std::uint8_t> buf, std::size_t& data_len) {
  return on_raw(buf, data_len, [this](RawPacket& p) {
    return std::visit([&](auto& c) { return c.decrypt(p); }, inner_);
  });
}

std::optional<std::span<const std::uint8_t>> Cipher::raw_key() const {
  return std::visit(
      [](const auto& c) -> std::optional<std::span<const std::uint8_t>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, NoneCipher>) {
          return std::nullopt;
        } else {
          // For the AES and ChaCha20 ciphers this views the key stored inside the Cipher, so the
          // span must not outlive it or an assignment to it.
          return c.raw_key();
        }
      },
      inner_);
}

CipherModel Cipher::model() const {
  // The indexes below follow the order of Variant; the assertion catches an added or removed
  // alternative but not a reordering.
  static_assert(std::variant_size_v<Variant> == 5);
  switch (inner_.index()) {
    case 0:
      return CipherModel::AesGcm;
    case 1:
      return CipherModel::Chacha20Poly1305;
    case 2:
      return CipherModel::Chacha20;
    case 3:
      return CipherModel::Xor;
    default:
      return CipherModel::None;
  }
}

bool Cipher::has_finger() const {
  return std::visit(
      [](const auto& c) {
        // An alternative without has_finger counts as having none.
        if constexpr (requires { c.has_finger(); }) {
          return c.has_finger();
        } else {
          return false;
        }
      },
      inner_);
}

}  // namespace lyr::cipher
