#include "cipher/sha256.hpp"

#include <openssl/evp.h>

#include <utility>

#include "cipher/openssl_error.hpp"

namespace lyr::cipher {
namespace {

// Fetched once: an implicit fetch per digest would look the algorithm up every time.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) openssl_fatal("SHA-256 is not available");
    return m;
  }();
  return md;
}

EVP_MD_CTX* new_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) openssl_fatal("cannot create a SHA-256 context");
  return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}
// The context holds no state between digests, so a copy is just a fresh context.
Sha256::Sha256(const Sha256&) : ctx_(new_ctx()) {}
Sha256& Sha256::operator=(const Sha256&) {
  return *this;
}
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

Sha256Digest Sha256::digest(std::initializer_list<std::span<const std::uint8_t>> parts) {
  if (ctx_ == nullptr) ctx_ = new_ctx();  // used again after being moved from
  Sha256Digest out{};
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) == 1;
  for (const auto& part : parts) {
    ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
  if (!ok) openssl_fatal("SHA-256 failed");
  return out;
}

Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  return Sha256().digest(parts);
}

}  // namespace lyr::cipher
