#pragma once
// The secure random source: OpenSSL's DRBG, which keeps one generator per thread.

#include <cstdint>
#include <span>

namespace lyr::cipher {

// Fills `out` with random bytes. A failing generator is fatal: nothing we send may go out with
// predictable nonces or keys.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace lyr::cipher
