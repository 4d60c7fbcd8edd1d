/*
 * Converts bytes to hexadecimal text and back, one byte per pair of digits. Decoding stops at the
 * first bad pair and returns no partial result.
 */
#include "text/hex.hpp"

namespace vek::text {
namespace {

// -1 marks a non-digit, since 0 to 15 are all real values.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // For 0xA7 the shift gives 10, 'a', and the mask gives 7, '7'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

lyr::Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // An even length keeps text[i + 1] in range; empty text yields an empty vector.
  if (text.size() % 2 != 0) return lyr::Error::invalid_data("odd number of hexadecimal digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair: "0g" reports index 1, "xz" index 0.
      return lyr::Error::invalid_data("invalid hexadecimal character at index " +
                                      std::to_string(hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace vek::text
