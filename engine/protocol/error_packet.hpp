#pragma once
// ErrorPacket: the payload of an `Error` packet whose transport carries a message.

#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace lyr {

class ErrorPacket {
 public:
  explicit ErrorPacket(std::span<const std::uint8_t> payload) : payload_(payload) {}

  // The whole payload as text, without copying; bytes that are not UTF-8 fail "Utf8Error".
  Result<std::string_view> message() const;

  std::span<const std::uint8_t> buffer() const { return payload_; }

 private:
  std::span<const std::uint8_t> payload_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace lyr
