#pragma once
// The front end embedded in the program: a table of {key, Brotli stream} built at compile time
// (cmake/EmbedAssets.cmake) from ui/dist, or from the placeholder page when the front end is not
// built. Requests are answered from it; nothing is read from disk and nothing is cached.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vek {

struct EmbeddedAsset {
  std::string_view key;  // URL path beginning with "/"
  const unsigned char* begin;
  const unsigned char* end;
};

// The program's table, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string_view mime_type;
};

// The leading "/" is dropped and an empty path becomes "index.html"; then "/" + path,
// "/" + path + ".html", "/" + path + "/index.html" and "/index.html" are tried in turn. A stream
// that does not decompress counts as missing.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// One whole Brotli stream; none when it is damaged or incomplete.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// By the key's extension; "application/octet-stream" for unknown ones. Text types carry UTF-8.
std::string_view mime_type_for(std::string_view key);

}  // namespace vek
