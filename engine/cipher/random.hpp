#pragma once
// The secure random source: OpenSSL's DRBG, which keeps one generator per thread.

#include <cstdint>
#include <span>

namespace lyr::cipher {

// Fills `out` with random bytes. A failing generator is fatal: nothing we send may go out with
// predictable nonces or keys.
void random_bytes(std::span<std::uint8_t> out);

// The same for the few bytes every packet draws. They come from a per-thread pool that
// random_bytes refills a few KiB at a time, so a packet does not pay for a DRBG call (with its
// fork check and locks). Bytes leave the pool once and are wiped there; a forked child never
// reuses the parent's pool.
void packet_random_bytes(std::span<std::uint8_t> out);

}  // namespace lyr::cipher
