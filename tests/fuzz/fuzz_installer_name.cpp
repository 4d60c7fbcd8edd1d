// Arbitrary bytes as the download's Content-Disposition, Content-Type, URL and version (split at
// line feeds, in that order): whatever they hold, the installer's name is one safe file name
// inside the updates folder, and sanitize_file_component gives a safe component or its fallback.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "text/utf8.hpp"
#include "update/installer_name.hpp"

namespace {

// Well-formed UTF-8 without a path separator, a character Windows forbids in a name, or a
// control character (C0, DEL, C1).
bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !vek::text::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto ch = vek::text::decode_utf8_at(name, i);
    const char32_t cp = ch.code_point;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp < 0x80 &&
        std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos) {
      return false;
    }
    i += ch.length;
  }
  return true;
}

std::string_view next_part(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view disposition = next_part(rest);
  const std::string_view type = next_part(rest);
  const std::string_view url = next_part(rest);
  const std::string_view version = rest;

  vek::http::ResponseHead head;
  head.status = 200;
  if (!disposition.empty()) head.headers.emplace_back("content-disposition", disposition);
  if (!type.empty()) head.headers.emplace_back("content-type", type);
  const vek::UpdateInfoPayload update{"0.3.1-beta", std::string(version), std::string(url)};

  const std::string name = vek::update::installer_file_name(update, head);
  if (!is_safe_name(name)) std::abort();
  const std::filesystem::path folder("/updates");
  if (vek::update::installer_path(folder, update, head).parent_path() != folder) std::abort();

  const std::string component = vek::update::sanitize_file_component(
      std::string_view(reinterpret_cast<const char*>(data), size), "FALLBACK");
  if (component != "FALLBACK") {
    if (!is_safe_name(component)) std::abort();
    if (component.front() == '.' || component.front() == ' ' || component.back() == '.' ||
        component.back() == ' ') {
      std::abort();
    }
  }
  return 0;
}
