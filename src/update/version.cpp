/*
 * Breaks a version text into numbers and a label, and orders two such texts. parse_version moves a
 * view forward through the text with the take helpers and converts the pieces once the whole text
 * has matched, so a malformed one yields the default 0.0.0 and no half-filled result.
 * compare_versions parses both sides itself and has no failure path: an unreadable text simply
 * ranks as 0.0.0.
 */
#include "update/version.hpp"

#include <charconv>
#include <system_error>

namespace vek::update {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Compares plain ASCII ranges, so the locale has no say and a negative char is no problem, as it
// would be for std::isalpha.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Takes the run of characters at the front of `text` that satisfy `accept`.
template <class Accept>
std::string_view take_run(std::string_view& text, Accept accept) {
  std::size_t n = 0;
  while (n < text.size() && accept(text[n])) ++n;
  const std::string_view run = text.substr(0, n);
  text.remove_prefix(n);
  return run;
}

// Leaves the text as it was when the character differs, which lets parse_version try an optional
// separator and go on.
bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// A run of digits as an unsigned 32-bit number; one too large reads as 0.
std::uint32_t read_number(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Reads "N.N.N", then optionally "-" and letters, then optionally "." and N, and nothing else;
// one pass over the text, so its length costs no stack.
ParsedVersion parse_version(std::string_view text) {
  std::string_view numbers[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !take_char(text, '.')) return {};
    numbers[i] = take_run(text, is_digit);
    if (numbers[i].empty()) return {};
  }
  std::string_view label, prerelease;
  if (take_char(text, '-')) {
    label = take_run(text, is_letter);
    if (label.empty()) return {};
    if (take_char(text, '.')) {
      prerelease = take_run(text, is_digit);
      if (prerelease.empty()) return {};
    }
  }
  // Leftovers void the whole text: in "1.2.3-beta2" the label run stops before "2", no "."
  // follows, and the result is 0.0.0.
  if (!text.empty()) return {};

  ParsedVersion version;
  version.major = read_number(numbers[0]);
  version.minor = read_number(numbers[1]);
  version.patch = read_number(numbers[2]);
  if (!label.empty()) version.label = ascii_lower(label);
  // Without a number the field stays 0, so "1.2.3-beta" ties with "1.2.3-beta.0" and is below
  // "1.2.3-beta.1".
  if (!prerelease.empty()) version.prerelease = read_number(prerelease);
  return version;
}

std::weak_ordering compare_versions(std::string_view a, std::string_view b) {
  const ParsedVersion left = parse_version(a);
  const ParsedVersion right = parse_version(b);
  // The first differing number decides, as numbers and not as text: 1.10.0 is above 1.9.9.
  if (auto c = left.major <=> right.major; c != 0) return c;
  if (auto c = left.minor <=> right.minor; c != 0) return c;
  if (auto c = left.patch <=> right.patch; c != 0) return c;
  if (!left.label && !right.label) return std::weak_ordering::equivalent;
  if (!left.label) return std::weak_ordering::greater;
  if (!right.label) return std::weak_ordering::less;
  if (*left.label == *right.label) return left.prerelease <=> right.prerelease;
  if (*left.label == "beta" && *right.label == "alpha") return std::weak_ordering::greater;
  if (*left.label == "alpha" && *right.label == "beta") return std::weak_ordering::less;
  // Reached by pairs such as "rc" and "beta", whose pre-release numbers are then ignored.
  return std::weak_ordering::equivalent;
}

}  // namespace vek::update
