#include "cipher/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "cipher/openssl_error.hpp"

namespace lyr::cipher {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      openssl_fatal("secure random source failed");
    }
    out = out.subspan(n);
  }
}

}  // namespace lyr::cipher
