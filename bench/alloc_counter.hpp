#pragma once
// Counts heap allocations of this process: operator new (replaced in alloc_counter.cpp) and
// OpenSSL's allocator (hooked when install_openssl_hook runs before OpenSSL allocates anything).
// The packet benchmarks report allocations per packet with it.

#include <cstdint>

namespace lyr::bench {

// Allocations counted so far (operator new and, when hooked, OpenSSL).
std::uint64_t allocations();
// Routes OpenSSL's allocations through the counter. False when OpenSSL had already allocated
// (it then refuses new functions) and its allocations go uncounted.
bool install_openssl_hook();
bool openssl_hooked();

}  // namespace lyr::bench
