// OpenSSL 3.0's EVP digests allocate their state on every (re)initialisation, reused context or
// copied template alike, which would cost one allocation per packet for the finger tag. The
// one-shot SHA256_* functions keep their state in the caller's struct; they are deprecated in
// OpenSSL 3.0 but still provided, and compute the same digest.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "cipher/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "cipher/openssl_error.hpp"

namespace lyr::cipher {

Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  SHA256_CTX ctx;
  Sha256Digest out{};
  bool ok = SHA256_Init(&ctx) == 1;
  for (const auto& part : parts) {
    ok = ok && (part.empty() || SHA256_Update(&ctx, part.data(), part.size()) == 1);
  }
  ok = ok && SHA256_Final(out.data(), &ctx) == 1;
  OPENSSL_cleanse(&ctx, sizeof ctx);
  if (!ok) openssl_fatal("SHA-256 failed");
  return out;
}

}  // namespace lyr::cipher
