#pragma once
// SHA-256 through OpenSSL's EVP interface.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

struct evp_md_ctx_st;

namespace lyr::cipher {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A digest context created once and reused for every digest, so a hot path does not set one up
// per call. Not shareable between threads; copies get their own context.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&);
  Sha256& operator=(const Sha256&);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  // SHA-256 of the parts fed in order.
  Sha256Digest digest(std::initializer_list<std::span<const std::uint8_t>> parts);

 private:
  evp_md_ctx_st* ctx_;
};

// One-off digest for paths that run once (key derivation, fingerprints).
Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace lyr::cipher
