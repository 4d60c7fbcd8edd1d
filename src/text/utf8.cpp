/*
 * Decodes one character strictly and builds validation, repair and cutting on it. The callers move
 * forward by the returned length and treat 0 as a malformed byte.
 */
#include "text/utf8.hpp"

#include <cstdint>

namespace vek::text {

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  if (pos >= text.size()) return {};
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte fixes the length, the first payload bits, and `min`, the smallest code point
  // that needs that length.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  // Must precede the loop, which reads up to pos + len - 1.
  if (pos + len > text.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(pos + k) & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (byte(pos + k) & 0x3Fu);
  }
  // The bytes C0 AF give 0x2F, below the two-byte minimum 0x80, and are refused as overlong.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, len};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode_utf8_at(text, i).length;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode_utf8_at(text, i).length;
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Advances a single byte so that a well-formed character right after the bad byte is kept.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character that would cross the cut starts at most three bytes before it.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const std::size_t start = max_bytes - back;
    const std::size_t len = decode_utf8_at(text, start).length;
    // For 'a' followed by E2 82 AC and max_bytes 3, the character found two bytes back is three
    // long, so the cut moves to 1.
    if (len > back) return text.substr(0, start);
    if (len != 0) break;
  }
  return text.substr(0, max_bytes);
}

}  // namespace vek::text
