/*
 * Encrypts and decrypts buffers in place through OpenSSL EVP contexts. KeyedContext owns one
 * context and a copy of its key; Aead and Chacha20Stream hold one each and, per call, load only a
 * nonce into it before processing the data. Since a call restarts that one context, calls on the
 * same object must not overlap. Setup failures end in openssl_fatal, while failures per call come
 * back as an Error.
 */
#include "cipher/evp_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "cipher/openssl_error.hpp"

namespace lyr::cipher {
namespace {

const EVP_CIPHER* fetch_once(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) openssl_fatal(name);
  return c;
}

// Fetched once for the process; contexts keep a reference of their own.
const EVP_CIPHER* evp_kind(AeadAlgorithm a) {
  // The first call fetches all three, so each algorithm has to be available even if just one is
  // used.
  static const EVP_CIPHER* const aes128 = fetch_once("AES-128-GCM");
  static const EVP_CIPHER* const aes256 = fetch_once("AES-256-GCM");
  static const EVP_CIPHER* const chacha_poly = fetch_once("ChaCha20-Poly1305");
  switch (a) {
    case AeadAlgorithm::Aes128Gcm:
      return aes128;
    case AeadAlgorithm::Aes256Gcm:
      return aes256;
    case AeadAlgorithm::Chacha20Poly1305:
      return chacha_poly;
  }
  return aes256;
}

const EVP_CIPHER* chacha20_kind() {
  static const EVP_CIPHER* const chacha = fetch_once("ChaCha20");
  return chacha;
}

EVP_CIPHER_CTX* new_keyed_ctx(const EVP_CIPHER* kind, std::span<const std::uint8_t> key) {
  // EVP takes the key as a bare pointer and reads the cipher's own key length, so a short key
  // would be read past its end.
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(kind))) {
    openssl_fatal("cipher key of the wrong length");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The IV stays null here, so this only sets up the key; each later call supplies its nonce and
  // direction.
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, kind, key.data(), nullptr, 1, nullptr) != 1) {
    openssl_fatal("cannot key a cipher context");
  }
  return ctx;
}

bool fits_int(std::size_t n) {
  // EVP lengths are int, and a larger size would turn negative or be cut in the cast.
  return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

KeyedContext::KeyedContext(const evp_cipher_st* kind, std::span<const std::uint8_t> key)
    : kind_(kind), key_(key.begin(), key.end()), ctx_(new_keyed_ctx(kind, key)) {}

KeyedContext::~KeyedContext() {
  reset();
}

KeyedContext::KeyedContext(const KeyedContext& other)
    : kind_(other.kind_), key_(other.key_), ctx_(new_keyed_ctx(other.kind_, other.key_)) {}

KeyedContext& KeyedContext::operator=(const KeyedContext& other) {
  // The temporary is keyed first, then swapped in; it leaves with the old key and context and
  // releases them.
  if (this != &other) *this = KeyedContext(other);
  return *this;
}

KeyedContext::KeyedContext(KeyedContext&& other) noexcept
    : kind_(other.kind_), key_(std::move(other.key_)), ctx_(std::exchange(other.ctx_, nullptr)) {}

KeyedContext& KeyedContext::operator=(KeyedContext&& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(key_, other.key_);
  std::swap(ctx_, other.ctx_);
  return *this;
}

void KeyedContext::reset() {
  // The bytes are wiped while the vector still owns them. A moved-from object can have a null
  // context, which the free call accepts.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

Aead::Aead(AeadAlgorithm algorithm, std::span<const std::uint8_t> key)
    : algorithm_(algorithm), ctx_(evp_kind(algorithm), key) {}

Status Aead::seal(const Nonce& nonce, std::span<std::uint8_t> data,
                  std::span<std::uint8_t, kTagLen> tag, std::span<const std::uint8_t> aad) {
  EVP_CIPHER_CTX* c = ctx_.get();
  std::uint8_t tail[32];  // AEAD modes emit nothing at the end; the call still wants room
  int n = 0;
  // Null cipher and key arguments keep the key already loaded. Associated data goes in with a null
  // output and before the payload, and the tag exists only after the final call.
  const bool ok =
      fits_int(data.size()) && fits_int(aad.size()) &&
      EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
      (aad.empty() || EVP_CipherUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
      (data.empty() || EVP_CipherUpdate(c, data.data(), &n, data.data(), int(data.size())) == 1) &&
      EVP_CipherFinal_ex(c, tail, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), tag.data()) == 1;
  if (!ok) return Error(take_openssl_error("encryption failed"));
  return lyr::ok();
}

Status Aead::open(const Nonce& nonce, std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, kTagLen> tag, std::span<const std::uint8_t> aad) {
  EVP_CIPHER_CTX* c = ctx_.get();
  Tag expected;  // the ctrl call takes a non-const pointer
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t tail[32];
  int n = 0;
  // The expected tag must be set before the final call, which compares it; data has been decrypted
  // in place by then, so a mismatch still leaves it changed.
  const bool ok =
      fits_int(data.size()) && fits_int(aad.size()) &&
      EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), expected.data()) == 1 &&
      (aad.empty() || EVP_CipherUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
      (data.empty() || EVP_CipherUpdate(c, data.data(), &n, data.data(), int(data.size())) == 1) &&
      EVP_CipherFinal_ex(c, tail, &n) == 1;
  if (!ok) return Error(take_openssl_error("authentication failed"));
  return lyr::ok();
}

Chacha20Stream::Chacha20Stream(std::span<const std::uint8_t, 32> key)
    : ctx_(chacha20_kind(), key) {}

Status Chacha20Stream::apply(const Nonce& nonce, std::span<std::uint8_t> data,
                             std::uint32_t counter) {
  // OpenSSL takes a 16-byte IV: the block counter, little-endian, then the 12-byte nonce.
  std::uint8_t iv[16];
  // Counter 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv + 4);
  EVP_CIPHER_CTX* c = ctx_.get();
  int n = 0;
  // Direction 1 serves both ways, since XORing the same key stream twice restores the data.
  const bool ok =
      fits_int(data.size()) && EVP_CipherInit_ex2(c, nullptr, nullptr, iv, 1, nullptr) == 1 &&
      (data.empty() || EVP_CipherUpdate(c, data.data(), &n, data.data(), int(data.size())) == 1);
  if (!ok) return Error(take_openssl_error("key stream failed"));
  return lyr::ok();
}

}  // namespace lyr::cipher
