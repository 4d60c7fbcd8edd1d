#pragma once
// Debug forms shared by the engine's records: quoted, escaped texts and optional values.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace lyr {

// "text" with backslash escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

// Some(value) / None.
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}
inline std::string debug_optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", debug_quote(*value));
}

// Stands for a secret in debug texts.
inline constexpr std::string_view kSecretMask = "\"******\"";

}  // namespace lyr
