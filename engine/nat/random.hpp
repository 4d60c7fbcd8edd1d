#pragma once
// Randomness for transaction ids and server choice: the kernel's random source.

#include <cstdint>
#include <limits>

namespace lyr::nat {

std::uint64_t random_u64();

// A uniform random bit generator over random_u64, for std::shuffle and distributions.
struct RandomBits {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const { return random_u64(); }
};

}  // namespace lyr::nat
