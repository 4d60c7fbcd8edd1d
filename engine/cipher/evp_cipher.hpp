#pragma once
// Thin wrappers over OpenSSL EVP ciphers as the packet ciphers call them. Each wrapper keys its
// context once; per call only the nonce is set, so no key schedule or context is built per
// packet. A wrapper is not shareable between threads: each thread uses its own copy, and a copy
// builds its own context from the key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cipher/packet_nonce.hpp"
#include "util/result.hpp"

struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace lyr::cipher {

// An EVP cipher context keyed once, with the key kept so that copies can key their own.
class KeyedContext {
 public:
  KeyedContext(const evp_cipher_st* kind, std::span<const std::uint8_t> key);
  ~KeyedContext();
  KeyedContext(const KeyedContext& other);
  KeyedContext& operator=(const KeyedContext& other);
  KeyedContext(KeyedContext&& other) noexcept;
  KeyedContext& operator=(KeyedContext&& other) noexcept;

  evp_cipher_ctx_st* get() const { return ctx_; }
  std::span<const std::uint8_t> key() const { return key_; }

 private:
  void reset();

  const evp_cipher_st* kind_;
  std::vector<std::uint8_t> key_;  // cleansed on release
  evp_cipher_ctx_st* ctx_;
};

enum class AeadAlgorithm : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

// AES-GCM or ChaCha20-Poly1305 with a 96-bit nonce and a 128-bit tag, working in place.
class Aead {
 public:
  static constexpr std::size_t kTagLen = 16;
  using Tag = std::array<std::uint8_t, kTagLen>;

  // The key length must fit the algorithm (16 for AES-128, else 32); a wrong one is fatal.
  Aead(AeadAlgorithm algorithm, std::span<const std::uint8_t> key);

  AeadAlgorithm algorithm() const { return algorithm_; }
  std::span<const std::uint8_t> key() const { return ctx_.key(); }

  // Encrypts `data` in place and writes the tag. The packet ciphers use no associated data.
  Status seal(const Nonce& nonce, std::span<std::uint8_t> data,
              std::span<std::uint8_t, kTagLen> tag, std::span<const std::uint8_t> aad = {});
  // Checks the tag and decrypts `data` in place. On failure `data` holds unchecked bytes.
  Status open(const Nonce& nonce, std::span<std::uint8_t> data,
              std::span<const std::uint8_t, kTagLen> tag, std::span<const std::uint8_t> aad = {});

 private:
  AeadAlgorithm algorithm_;
  KeyedContext ctx_;
};

// The ChaCha20 stream cipher (RFC 8439): 256-bit key, 96-bit nonce, 32-bit block counter.
class Chacha20Stream {
 public:
  explicit Chacha20Stream(std::span<const std::uint8_t, 32> key);

  std::span<const std::uint8_t> key() const { return ctx_.key(); }

  // XORs the key stream that starts at block `counter` over `data`.
  Status apply(const Nonce& nonce, std::span<std::uint8_t> data, std::uint32_t counter = 0);

 private:
  KeyedContext ctx_;
};

}  // namespace lyr::cipher
