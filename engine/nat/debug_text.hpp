#pragma once
// Debug renderings for log lines and debug texts: lists "[a, b]", sets "{a, b}", options
// "Some(x)" / "None", texts in double quotes with escapes.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nat/address_class.hpp"

namespace lyr::nat {

std::string debug_quoted(std::string_view text);
std::string debug_list(const std::vector<std::string>& texts);

template <class T>
std::string debug_list(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

template <class T>
std::string debug_set(const std::vector<T>& items) {
  return fmt::format("{{{}}}", fmt::join(items, ", "));
}

template <class T>
std::string debug_option(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string debug_option(const std::optional<Ipv6Octets>& value);

}  // namespace lyr::nat
