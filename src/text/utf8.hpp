#pragma once
// UTF-8 as it arrives from outside: replies, headers and file names may hold any bytes. These
// helpers never decode a malformed sequence as a character (an overlong "/" stays malformed), so
// a check on the decoded characters cannot be passed by a byte that only looks like one.

#include <cstddef>
#include <string>
#include <string_view>

namespace vek::text {

// One character read at a position: its code point and its length in bytes. `length` is 0 when
// the bytes there do not begin a well-formed character (a stray continuation byte, a cut-off or
// overlong sequence, a surrogate, a value past U+10FFFF).
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with U+FFFD in place of every byte that does not belong to a well-formed character.
std::string to_valid_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not cut a well-formed character in
// two (a view into `text`).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace vek::text
