/*
 * Holds an address as one host-order number, so range tests are shifts and compares, and ordering
 * and hashing work on a plain integer. Octets are split out or put together only at the edges, for
 * raw bytes and for text. The specializations at the end let fmt print an address and unordered
 * containers use it as a key.
 */
#pragma once
// An IPv4 address as the 32-bit number whose big-endian bytes are the four octets in order.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lyr {

class Ipv4Addr {
 public:
  constexpr Ipv4Addr() = default;
  constexpr explicit Ipv4Addr(std::uint32_t value) : value_(value) {}
  constexpr Ipv4Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : value_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d) {}

  // Reads exactly four bytes, which the caller must have at p; write_to() needs the same room.
  static constexpr Ipv4Addr from_octets(const std::uint8_t* p) {
    return Ipv4Addr(p[0], p[1], p[2], p[3]);
  }
  // Dotted quad only ("10.0.0.1"); anything else is none.
  static std::optional<Ipv4Addr> parse(std::string_view text);

  static constexpr Ipv4Addr unspecified() { return Ipv4Addr(); }
  static constexpr Ipv4Addr broadcast() { return Ipv4Addr(0xFFFFFFFFu); }

  constexpr std::uint32_t to_u32() const { return value_; }
  constexpr std::array<std::uint8_t, 4> octets() const {
    return {static_cast<std::uint8_t>(value_ >> 24), static_cast<std::uint8_t>(value_ >> 16),
            static_cast<std::uint8_t>(value_ >> 8), static_cast<std::uint8_t>(value_)};
  }
  constexpr void write_to(std::uint8_t* p) const {
    const auto o = octets();
    p[0] = o[0], p[1] = o[1], p[2] = o[2], p[3] = o[3];
  }
  constexpr bool is_unspecified() const { return value_ == 0; }
  constexpr bool is_broadcast() const { return value_ == 0xFFFFFFFFu; }
  constexpr bool is_multicast() const { return (value_ >> 28) == 0xE; }
  constexpr bool is_loopback() const { return (value_ >> 24) == 127; }
  constexpr bool is_private() const {
    return (value_ >> 24) == 10 || (value_ >> 20) == 0xAC1 || (value_ >> 16) == 0xC0A8;
  }
  constexpr bool is_link_local() const { return (value_ >> 16) == 0xA9FE; }

  std::string to_string() const;

  constexpr auto operator<=>(const Ipv4Addr&) const = default;

 private:
  std::uint32_t value_ = 0;
};

}  // namespace lyr

template <>
struct fmt::formatter<lyr::Ipv4Addr> : fmt::formatter<std::string_view> {
  // Formatting as a string_view makes width and alignment work, as in {:>15}.
  auto format(const lyr::Ipv4Addr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct std::hash<lyr::Ipv4Addr> {
  std::size_t operator()(const lyr::Ipv4Addr& a) const noexcept {
    return std::hash<std::uint32_t>{}(a.to_u32());
  }
};
