#include "update/version.hpp"

#include <charconv>
#include <regex>

namespace vek::update {

namespace {

const std::regex& version_pattern() {
  static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)(?:-([a-zA-Z]+)(?:\.(\d+))?)?$)",
                                  std::regex::ECMAScript);
  return pattern;
}

// A group too large for 32 bits reads as 0.
std::uint32_t read_number(const std::string& digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  const std::string owned(text);
  std::smatch match;
  if (!std::regex_match(owned, match, version_pattern())) return {};
  ParsedVersion version;
  version.major = read_number(match[1].str());
  version.minor = read_number(match[2].str());
  version.patch = read_number(match[3].str());
  if (match[4].matched) version.label = ascii_lower(match[4].str());
  if (match[5].matched) version.prerelease = read_number(match[5].str());
  return version;
}

std::weak_ordering compare_versions(std::string_view a, std::string_view b) {
  const ParsedVersion left = parse_version(a);
  const ParsedVersion right = parse_version(b);
  if (auto c = left.major <=> right.major; c != 0) return c;
  if (auto c = left.minor <=> right.minor; c != 0) return c;
  if (auto c = left.patch <=> right.patch; c != 0) return c;
  if (!left.label && !right.label) return std::weak_ordering::equivalent;
  if (!left.label) return std::weak_ordering::greater;
  if (!right.label) return std::weak_ordering::less;
  if (*left.label == *right.label) return left.prerelease <=> right.prerelease;
  if (*left.label == "beta" && *right.label == "alpha") return std::weak_ordering::greater;
  if (*left.label == "alpha" && *right.label == "beta") return std::weak_ordering::less;
  return std::weak_ordering::equivalent;
}

}  // namespace vek::update
