/*
 * Turns the JSON body of a peer request into optional text fields and holds the address and
 * blank-text rules. Both readers go through read_text_fields(), which accepts an object or a
 * positional array; is_blank() walks the text one decoded character at a time. Nothing here keeps
 * state between calls.
 */
#include "shell/peer_requests.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

#include "types/json_read.hpp"

namespace vek::http_server {
namespace {

lyr::Result<std::optional<std::string>> optional_text(const Json& value) {
  std::optional<std::string> text;
  LYR_TRY(read_value(value, text));
  return text;
}

// Reads the fields named in `keys` from an object or an array of that many values.
template <std::size_t N>
lyr::Result<std::array<std::optional<std::string>, N>> read_text_fields(
    std::string_view body, const std::array<std::string_view, N>& keys,
    std::string_view record_name) {
  LYR_TRY_ASSIGN(const Json value, parse_json_refusing_duplicates(body));
  std::array<std::optional<std::string>, N> fields;
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      // Looks up the wanted keys only, which is how unknown ones are skipped; a key not found
      // leaves its field empty.
      const auto it = value.find(std::string(keys[i]));
      if (it == value.end()) continue;
      LYR_TRY_ASSIGN(fields[i], optional_text(*it));
    }
    return fields;
  }
  if (value.is_array()) {
    // The length must match exactly: for two keys ["A","hi"] is read, while ["A"] is an error. An
    // absent value has to be written as null.
    if (value.size() != N) return invalid_length(value.size(), record_array_text(record_name, N));
    for (std::size_t i = 0; i < N; ++i) {
      LYR_TRY_ASSIGN(fields[i], optional_text(value[i]));
    }
    return fields;
  }
  return invalid_type(value, record_text(record_name));
}

// Decodes the UTF-8 sequence at `pos`; a byte that starts no valid sequence decodes as U+FFFD
// (never white space) with length 1.
std::uint32_t decode_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) {
    // Goes through uint8_t because char may be signed: 0xE3 would otherwise widen to 0xFFFFFFE3
    // and miss the ranges below.
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i]));
  };
  const std::uint32_t first = byte(pos);
  length = 1;
  if (first < 0x80) return first;
  std::size_t need = 0;
  std::uint32_t cp = 0;
  if (first >= 0xC0 && first < 0xE0) {
    need = 1;
    cp = first & 0x1Fu;
  } else if (first >= 0xE0 && first < 0xF0) {
    need = 2;
    cp = first & 0x0Fu;
  } else if (first >= 0xF0 && first < 0xF8) {
    need = 3;
    cp = first & 0x07u;
  } else {
    return 0xFFFD;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The bounds test comes first, so a sequence cut off at the end reads nothing past it. The
    // length is still 1 here, so the caller moves on by one byte.
    if (pos + i >= s.size() || (byte(pos + i) & 0xC0u) != 0x80u) return 0xFFFD;
    cp = (cp << 6) | (byte(pos + i) & 0x3Fu);
  }
  // For E3 80 80 the value grows from 0x3 to 0xC0 to 0x3000, the ideographic space, with length 3.
  length = need + 1;
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  // Zero-width characters such as U+200B are not in the set, so a text made of them is not blank.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool ipv4_allowed(const std::uint8_t* octets) {
  return octets[0] == 127 || (octets[0] == 172 && octets[1] == 23);
}

}  // namespace

lyr::Result<TapRequest> read_tap_request(std::string_view body) {
  // The order of the keys is the order of the array form and of the indexes used below; change
  // them together.
  static constexpr std::array<std::string_view, 1> kKeys{"device_name"};
  LYR_TRY_ASSIGN(auto fields, read_text_fields(body, kKeys, "TapRequest"));
  return TapRequest{std::move(fields[0])};
}

lyr::Result<PrivateMessageRequest> read_private_message_request(std::string_view body) {
  static constexpr std::array<std::string_view, 2> kKeys{"device_name", "message"};
  LYR_TRY_ASSIGN(auto fields, read_text_fields(body, kKeys, "PrivateMessageRequest"));
  return PrivateMessageRequest{std::move(fields[0]), std::move(fields[1])};
}

bool peer_allowed(std::string_view ip) {
  // inet_pton() needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return ipv4_allowed(v4);
  std::uint8_t v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  for (int i = 0; i < 10; ++i) {
    if (v6[i] != 0) return false;
  }
  const bool compatible = v6[10] == 0 && v6[11] == 0;
  const bool mapped = v6[10] == 0xFF && v6[11] == 0xFF;
  return (compatible || mapped) && ipv4_allowed(v6 + 12);
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    // The first character that is no space settles it; an empty text skips the loop and counts as
    // blank.
    if (!is_unicode_space(decode_at(text, pos, length))) return false;
    pos += length;
  }
  return true;
}

}  // namespace vek::http_server
