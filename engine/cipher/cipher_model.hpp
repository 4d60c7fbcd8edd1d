#pragma once
// The cipher model of the peer traffic, one byte on the wire of the configuration.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace lyr::cipher {

enum class CipherModel : std::uint8_t {
  AesGcm = 0,
  Chacha20Poly1305 = 1,
  Chacha20 = 2,
  Xor = 3,
  None = 4,
};

// The display text ("aes_gcm", ...): what the configuration's password hash is taken over.
std::string_view to_string(CipherModel model);
// The variant name ("AesGcm", ...).
std::string_view debug_name(CipherModel model);

}  // namespace lyr::cipher

// "{}" writes the display text, "{:?}" the variant name.
template <>
struct fmt::formatter<lyr::cipher::CipherModel> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  auto format(lyr::cipher::CipherModel m, fmt::format_context& ctx) const {
    const std::string_view text = debug ? debug_name(m) : to_string(m);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
