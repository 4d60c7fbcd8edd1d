#include "nat/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace lyr::nat {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // getrandom is missing only on very old kernels; fall back to a seeded generator.
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  return fallback();
}

}  // namespace lyr::nat
