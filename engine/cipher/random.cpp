/*
 * Serves random bytes in two ways: random_bytes asks OpenSSL directly, while packet_random_bytes
 * copies from a 4096-byte pool owned by the calling thread. Each pool remembers the fork
 * generation it last saw. A fork handler raises that counter in the child, and the next take there
 * wipes the leftovers and refills.
 */
#include "cipher/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "cipher/openssl_error.hpp"

namespace lyr::cipher {
namespace {

// Bumped in every forked child: pools filled before the fork are dropped there.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t fork_generation() {
  // Runs once per process. take calls this before its first fill, so the handler is registered
  // before a pool holds any random bytes.
  static const bool registered = [] {
    if (pthread_atfork(nullptr, nullptr, on_fork_child) != 0) {
      openssl_fatal("cannot watch for forks of the random pool");
    }
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

class Pool {
 public:
  ~Pool() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  void take(std::span<std::uint8_t> out) {
    const std::uint64_t generation = fork_generation();
    if (generation != generation_) {
      OPENSSL_cleanse(bytes_.data(), bytes_.size());
      // used_ equal to the size means an empty pool, which forces a refill below.
      used_ = bytes_.size();
      generation_ = generation;
    }
    while (!out.empty()) {
      if (used_ == bytes_.size()) {
        random_bytes(bytes_);
        used_ = 0;
      }
      // A draw may straddle a refill: with 4094 bytes used, a 4-byte request takes 2, refills,
      // then takes 2 more.
      const std::size_t n = std::min(out.size(), bytes_.size() - used_);
      std::memcpy(out.data(), bytes_.data() + used_, n);
      std::memset(bytes_.data() + used_, 0, n);
      used_ += n;
      out = out.subspan(n);
    }
  }

 private:
  std::array<std::uint8_t, 4096> bytes_{};
  std::size_t used_ = bytes_.size();
  std::uint64_t generation_ = 0;
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger requests are split.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      openssl_fatal("secure random source failed");
    }
    out = out.subspan(n);
  }
}

void packet_random_bytes(std::span<std::uint8_t> out) {
  thread_local Pool pool;
  pool.take(out);
}

}  // namespace lyr::cipher
