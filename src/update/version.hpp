#pragma once
// Client version texts: "MAJOR.MINOR.PATCH" with an optional "-label" of ASCII letters and an
// optional ".number" after it ("0.3.1", "0.3.1-beta", "0.3.1-Beta.2"). A text of any other form
// (a leading "v", white space, a digit in the label, a number past 32 bits) reads as 0.0.0.
// Ordering: numbers first; a release is above its pre-releases; with the same label the
// pre-release number decides; "alpha" is below "beta"; other different labels compare equal.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::update {

struct ParsedVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<std::string> label;  // ASCII lower case
  std::uint32_t prerelease = 0;

  bool operator==(const ParsedVersion&) const = default;
};

ParsedVersion parse_version(std::string_view text);

// The order of version a against version b.
std::weak_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace vek::update
