/*
 * Converts between byte vectors and hex text or strings for the codec tests. The text to_hex
 * prints is in a form hex reads back to the same bytes.
 */
#pragma once
// Byte strings written as hex in test tables ("0A 06 31").

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lyr::test {

using Bytes = std::vector<std::uint8_t>;

// Digits pair up across anything that is not a hex digit, so "0A 06" gives 0 << 4 | 10 = 0x0A,
// then 0x06. An unpaired last digit adds no byte.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

template <class Range>
std::string to_hex(const Range& bytes) {
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", static_cast<std::uint8_t>(b));
  }
  return out;
}

inline std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace lyr::test
