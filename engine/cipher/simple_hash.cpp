/*
 * Repeats the input over 32 bytes, folds each input byte in through a running state, then makes
 * one pass that mixes neighbouring output bytes.
 */
#include "cipher/simple_hash.hpp"

#include <cassert>

namespace lyr::cipher {
namespace {

std::uint8_t rotl8(std::uint8_t x, unsigned r) {
  // For r = 0 the right shift is masked to 0 as well, giving x back.
  r &= 7;
  return static_cast<std::uint8_t>((x << r) | (x >> ((8 - r) & 7)));
}

}  // namespace

std::array<std::uint8_t, 32> simple_hash(std::span<const std::uint8_t> in) {
  assert(!in.empty());
  std::array<std::uint8_t, 32> out{};
  // With NDEBUG the assert is gone, and i % n below would divide by zero.
  if (in.empty()) return out;
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < 32; ++i) out[i] = in[i % n];
  std::uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<std::uint8_t>(in[i] + s);
    out[i % 32] ^= rotl8(t, i % 8);
    s = rotl8(t, 3);
  }
  for (std::size_t i = 0; i < 32; ++i) {
    // Order matters: at i = 31 the neighbour is out[0], already rewritten by this loop.
    const auto t = static_cast<std::uint8_t>(rotl8(out[i], out[(i + 1) % 32] % 8) + s);
    out[i] = t;
    s = rotl8(static_cast<std::uint8_t>(t + s), 3);
  }
  return out;
}

}  // namespace lyr::cipher
