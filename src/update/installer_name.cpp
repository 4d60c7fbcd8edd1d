/*
 * Builds the saved file's name from the update's version, the response headers and the download
 * URL. Candidates are tried in order, and an empty result from one moves on to the next, so
 * helpers return an empty string or nullopt instead of an error. Header and URL names both end in
 * `last_component`, which cuts off folders and then calls `sanitize_file_component`; the version
 * goes through the same sanitiser on its own. All functions work on their arguments alone and
 * never touch the disk.
 */
#include "update/installer_name.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>

#include "text/unicode_space.hpp"
#include "text/utf8.hpp"

namespace vek::update {

namespace {

// Only A to Z change, whatever the locale, so the bytes of non-ASCII characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns a view into `text`, so the caller must keep that text alive.
std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The size test keeps a lone quote from counting as both the opening and the closing one. One pair
// is removed, and backslash escapes inside stay as they are.
std::string_view strip_quotes(std::string_view text) {
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// A header usable as text: only tabs and visible ASCII.
std::optional<std::string> readable_header(const http::ResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  for (const char c : *value) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative) or unsigned (they
    // exceed 0x7E).
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<std::string> extension_from_type(const http::ResponseHead& head) {
  const auto type = readable_header(head, "content-type");
  if (!type) return std::nullopt;
  // Parameters are cut off first: "Application/X-MSI; a=b" becomes "application/x-msi". Without a
  // semicolon, find gives npos and min turns it into the full size.
  const std::string essence = ascii_lower(
      trim_ascii(std::string_view(*type).substr(0, std::min(type->find(';'), type->size()))));
  if (essence == "application/msi" || essence == "application/x-msi" ||
      essence == "application/x-windows-installer") {
    return "msi";
  }
  if (essence == "application/x-msdownload" || essence == "application/octet-stream" ||
      essence == "application/vnd.microsoft.portable-executable") {
    return "exe";
  }
  return std::nullopt;
}

// Decodes in one pass, so "%20" becomes 2 * 16 + 0 = 32, a space, and "%252F" becomes "%2F" and no
// further. An incomplete or non-hex escape such as "%4" is copied unchanged. The result may hold
// "/" or control bytes, so it must be sanitised afterwards.
std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> name_from_disposition(const http::ResponseHead& head) {
  const auto value = readable_header(head, "content-disposition");
  if (!value) return std::nullopt;
  // A plain `filename` is only remembered, while a usable `filename*` returns at once, so the
  // extended form wins in either order.
  std::optional<std::string> plain;
  std::string_view rest(*value);
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string_view part = trim_ascii(rest.substr(0, semicolon));
    if (const auto equals = part.find('='); equals != std::string_view::npos) {
      const std::string key = ascii_lower(trim_ascii(part.substr(0, equals)));
      const std::string_view raw = strip_quotes(trim_ascii(part.substr(equals + 1)));
      if (key == "filename") {
        plain = std::string(raw);
      } else if (key == "filename*") {
        std::string_view encoded = raw;
        // The value has the form charset'language'text, and the text starts after the second
        // quote: UTF-8''a%20b.exe gives "a b.exe". The charset is not read; the UTF-8 check below
        // decides whether the decoded bytes are used.
        if (const auto first = encoded.find('\''); first != std::string_view::npos) {
          if (const auto second = encoded.find('\'', first + 1); second != std::string_view::npos) {
            encoded = encoded.substr(second + 1);
          }
        }
        std::string decoded = percent_decode(encoded);
        if (text::is_valid_utf8(decoded)) return decoded;
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  return plain;
}

// The last non-empty piece between "/" and "\", sanitised; empty when none.
std::string last_component(std::string_view name) {
  std::string_view last;
  std::size_t start = 0;
  // The bound is inclusive so that a name ending in a separator still finishes with one empty
  // piece, which leaves `last` alone: "a/b/" gives "b" and "C:\x\a.exe" gives "a.exe".
  while (start <= name.size()) {
    const auto end = name.find_first_of("/\\", start);
    const auto piece = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!piece.empty()) last = piece;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return last.empty() ? std::string() : sanitize_file_component(last, "");
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string name_from_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // The flag lets URLs through whose scheme libcurl itself does not support. If parsing fails, the
  // plain text cuts at the end of the function are used.
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
                    CURLUE_OK) {
    char* path = nullptr;
    // Without a decode flag the path keeps its percent escapes, so "%2F" does not act as a
    // separator in the split below.
    if (curl_url_get(parsed.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) return {};
    std::string owned(path);
    // libcurl allocated the string, so it is copied first and then released with curl_free.
    curl_free(path);
    // Path segments are split at "/" only; the piece is then treated like any other name.
    std::string_view last;
    std::string_view rest(owned);
    std::size_t start = 0;
    while (start <= rest.size()) {
      const auto end = rest.find('/', start);
      const auto segment = rest.substr(start, end == std::string_view::npos ? end : end - start);
      if (!segment.empty()) last = segment;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return last_component(last);
  }
  std::string_view text(url);
  text = text.substr(0, text.find('#'));
  text = text.substr(0, text.find('?'));
  return last_component(text);
}

// Expects the stem in upper case. COM1 to COM9 and LPT1 to LPT9 match; COM0 and COM10 do not.
bool is_reserved_device_name(const std::string& stem) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (const auto name : plain) {
    if (stem == name) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string sanitize_file_component(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  std::string replaced;
  for (std::size_t i = 0; i < trimmed.size();) {
    const text::Utf8Char ch = text::decode_utf8_at(trimmed, i);
    const char32_t cp = ch.code_point;
    // A byte that is not part of a UTF-8 character is never read together with the bytes after
    // it, and names nothing a file system should see: it goes like a control character.
    const bool malformed = ch.length == 0;
    const bool control = malformed || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    const bool forbidden =
        cp < 0x80 &&
        std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos;
    // Stepping one byte past a malformed one keeps the loop moving and decodes the next byte
    // afresh.
    const std::size_t length = malformed ? 1 : ch.length;
    if (control || forbidden) {
      replaced.push_back('_');
    } else {
      replaced.append(trimmed.substr(i, length));
    }
    i += length;
  }
  const auto first = replaced.find_first_not_of(". ");
  if (first == std::string::npos) return std::string(fallback);
  std::string result = replaced.substr(first, replaced.find_last_not_of(". ") - first + 1);
  // The stem ends at the first dot, so "con.tar.gz" is tested as "CON" and becomes "_con.tar.gz".
  if (is_reserved_device_name(ascii_upper(result.substr(0, result.find('.'))))) {
    return "_" + result;
  }
  return result;
}

std::string installer_file_name(const UpdateInfoPayload& update, const http::ResponseHead& head) {
  const auto extension = extension_from_type(head);
  std::string name;
  if (const auto from_header = name_from_disposition(head)) name = last_component(*from_header);
  if (name.empty()) name = name_from_url(update.download_url);
  if (name.empty()) {
    name = "vek-installer." + extension.value_or("exe");
  } else if (name.find('.') == std::string::npos && extension) {
    // Any dot counts as an extension: "setup" with an MSI type becomes "setup.msi", but
    // "setup-1.2" stays as it is.
    name += "." + *extension;
  }
  // The fallback keeps the part before the dash from being empty; version "1.4.0" and "setup.exe"
  // give "1.4.0-setup.exe".
  const std::string version = sanitize_file_component(update.latest_version, "unknown-version");
  return fmt::format("{}-{}", version, name);
}

std::filesystem::path installer_path(const std::filesystem::path& folder,
                                     const UpdateInfoPayload& update,
                                     const http::ResponseHead& head) {
  return folder / installer_file_name(update, head);
}

}  // namespace vek::update
