/*
 * Pairs the setting with its display name; the fmt formatter goes through to_string, so both give
 * the same text.
 */
#pragma once
// The engine's compression setting for outgoing IP data between peers.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace lyr::compression {

enum class Compressor : std::uint8_t {
  Lz4 = 0,
  None = 1,
};

constexpr std::string_view to_string(Compressor c) {
  switch (c) {
    case Compressor::Lz4:
      return "Lz4";
    case Compressor::None:
      return "None";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte.
  return "Unknown";
}

}  // namespace lyr::compression

template <>
struct fmt::formatter<lyr::compression::Compressor> : fmt::formatter<std::string_view> {
  auto format(lyr::compression::Compressor c, fmt::format_context& ctx) const {
    // Delegating to the string_view formatter keeps width and alignment options working.
    return fmt::formatter<std::string_view>::format(lyr::compression::to_string(c), ctx);
  }
};
