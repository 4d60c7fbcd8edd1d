/*
 * Renders the non-template cases of the debug texts: quoted strings, lists of them and optional
 * IPv6 addresses.
 */
#include "nat/debug_text.hpp"

#include "util/debug_text.hpp"

namespace lyr::nat {

std::string debug_quoted(std::string_view text) {
  return lyr::debug_quote(text);
}

// Overload resolution prefers this to the template, so strings come out quoted; an empty list
// gives "[]".
std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(texts[i]);
  }
  out += ']';
  return out;
}

std::string debug_option(const std::optional<Ipv6Octets>& value) {
  return value ? fmt::format("Some({})", ipv6_to_string(*value)) : std::string("None");
}

}  // namespace lyr::nat
