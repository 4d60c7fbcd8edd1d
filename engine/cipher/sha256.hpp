#pragma once
// SHA-256 from OpenSSL.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace lyr::cipher {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the parts fed in order. The state lives on the stack: no allocation, so the finger
// tag can be computed for every packet.
Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace lyr::cipher
