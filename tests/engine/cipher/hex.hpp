/*
 * Converts between bytes and lowercase hex text, two digits per byte, for the tests in this
 * directory.
 */
#pragma once
// Hex text for test vectors and oracle exchanges.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lyr::cipher::test {

inline std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  // Works in pairs, so an odd last digit is dropped: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

}  // namespace lyr::cipher::test
