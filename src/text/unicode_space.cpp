/*
 * Trims and splits UTF-8 text by decoding the character at a position and testing its code point.
 * The trimmed text and the pieces are views, so the caller's text must outlive them.
 */
#include "text/unicode_space.hpp"

#include <cstddef>
#include <cstdint>

#include "text/utf8.hpp"

namespace vek::text {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run U+2000 to U+200A; the zero-width space U+200B lies just outside and is kept
      // as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at `pos`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  // A lone byte 0xA0 is malformed UTF-8 and gives length 0, so it is not mistaken for U+00A0.
  const Utf8Char ch = decode_utf8_at(s, pos);
  return ch.length != 0 && is_white_space(ch.code_point) ? ch.length : 0;
}

// Length of the white-space character that ends just before `end`, 0 when there is none.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Three bytes are enough because the highest code point accepted is U+3000. For its bytes E3 80
  // 80, lengths 1 and 2 start on a continuation byte and fail; length 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Text of white space alone leaves begin at the end, so this loop is skipped and the result is
  // empty.
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = white_space_at(text, pos);
    if (n == 0) {
      // Stepping by one byte is enough: a continuation byte inside a character never decodes as
      // white space.
      ++pos;
      continue;
    }
    // Leading or adjacent spaces leave pos equal to start, so no empty piece is stored.
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    pos += n;
    start = pos;
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace vek::text
