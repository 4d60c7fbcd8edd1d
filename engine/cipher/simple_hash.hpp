#pragma once
// simple_hash: a 32-byte byte-mixing function (not a cryptographic hash). It keys the XOR model
// and feeds the configuration's password hash; peers compute the same bytes, so it never changes.

#include <array>
#include <cstdint>
#include <span>

namespace lyr::cipher {

// `in` must not be empty (there is nothing to spread over the output).
std::array<std::uint8_t, 32> simple_hash(std::span<const std::uint8_t> in);

}  // namespace lyr::cipher
