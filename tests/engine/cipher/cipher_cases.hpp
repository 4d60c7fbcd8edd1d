#pragma once
// The cipher configurations the cipher tests run through, and a packet builder.

#include <optional>
#include <string>
#include <vector>

#include "cipher/cipher.hpp"

namespace lyr::cipher::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kServerKey[32] = {
    0x5e, 0x55, 0x10, 0x4e, 0x6b, 0x65, 0x79, 0x21, 1,  2,  3,  4,  5,  6,  7,  8,
    9,    10,   11,   12,   13,   14,   15,   16,   17, 18, 19, 20, 21, 22, 23, 24};

struct CipherCase {
  const char* name;
  CipherModel model;
  std::optional<std::string> password;
  std::optional<std::string> token;  // finger token
  bool server_key;                   // Cipher::new_key(kServerKey, token) instead of a password
  std::size_t growth;                // trailer bytes added by encryption
};

// Every model, with and without finger where the model allows it. Passwords of 7 and 8 bytes
// select AES-128 and AES-256.
inline const std::vector<CipherCase>& cipher_cases() {
  static const std::vector<CipherCase> cases = {
      {"aes128", CipherModel::AesGcm, "pass123", std::nullopt, false, 32},
      {"aes128_finger", CipherModel::AesGcm, "pass123", "group-token", false, 32},
      {"aes256", CipherModel::AesGcm, "password", std::nullopt, false, 32},
      {"aes256_finger", CipherModel::AesGcm, "password", "group-token", false, 32},
      {"server", CipherModel::AesGcm, std::nullopt, "group-token", true, 32},
      {"chacha20_poly1305", CipherModel::Chacha20Poly1305, "pw", std::nullopt, false, 20},
      {"chacha20_poly1305_finger", CipherModel::Chacha20Poly1305, "pw", "group-token", false, 32},
      {"chacha20", CipherModel::Chacha20, "pw", std::nullopt, false, 4},
      {"chacha20_finger", CipherModel::Chacha20, "pw", "group-token", false, 16},
      {"xor", CipherModel::Xor, "pw", std::nullopt, false, 0},
      {"none", CipherModel::None, "pw", std::nullopt, false, 0},
  };
  return cases;
}

inline const CipherCase& cipher_case(std::string_view name) {
  for (const auto& c : cipher_cases()) {
    if (name == c.name) return c;
  }
  std::abort();
}

inline Cipher make_cipher(const CipherCase& c) {
  if (c.server_key) return Cipher::new_key(kServerKey, *c.token);
  auto cipher = Cipher::new_password(c.model, c.password, c.token);
  if (!cipher) std::abort();
  return std::move(cipher).value();
}

// Header of an IP data packet from 10.26.0.2 to 10.26.0.3, gateway flag set so that every
// nonce field is non-zero.
inline constexpr std::uint8_t kHeader[12] = {0x42, 4, 4, 0x66, 10, 26, 0, 2, 10, 26, 0, 3};

// Header, `payload_len` payload bytes (a counting pattern), then `spare` bytes of room.
inline Bytes packet_bytes(std::size_t payload_len, std::size_t spare = 60) {
  Bytes b(kHeader, kHeader + 12);
  for (std::size_t i = 0; i < payload_len; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  b.resize(b.size() + spare, 0xEE);
  return b;
}

inline OwnedPacket plain_packet(std::size_t payload_len, std::size_t spare = 60) {
  auto p = OwnedPacket::new_(packet_bytes(payload_len, spare));
  if (!p || !p->set_data_len(12 + payload_len)) std::abort();
  return std::move(p).value();
}

inline Bytes used(const OwnedPacket& p) {
  return Bytes(p.buffer().begin(), p.buffer().end());
}

}  // namespace lyr::cipher::test
