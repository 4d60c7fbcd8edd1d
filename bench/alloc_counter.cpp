/*
 * Replaces the global operator new and delete with malloc-based versions that add to one
 * process-wide atomic counter, and can hand OpenSSL functions that add to the same counter. A
 * caller reads the counter before and after a stretch of work and takes the difference. Frees are
 * not counted, so blocks released in between do not lower the result.
 */
#include "alloc_counter.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_count{0};
bool g_openssl_hooked = false;

void* counted_malloc(std::size_t n) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would turn into bad_alloc, so a zero-byte
  // request asks for one byte.
  return std::malloc(n == 0 ? 1 : n);
}

void* openssl_malloc(std::size_t n, const char*, int) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* openssl_realloc(void* p, std::size_t n, const char*, int) {
  // A realloc counts as one allocation even when the block grows in place.
  g_count.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void openssl_free(void* p, const char*, int) {
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace lyr::bench {

std::uint64_t allocations() {
  return g_count.load(std::memory_order_relaxed);
}

bool install_openssl_hook() {
  g_openssl_hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;
  return g_openssl_hooked;
}

bool openssl_hooked() {
  return g_openssl_hooked;
}

}  // namespace lyr::bench
