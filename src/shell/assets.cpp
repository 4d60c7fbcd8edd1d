/*
 * Answers a page request from a table of Brotli-compressed assets. serve_asset() turns the path
 * into candidate keys, looks them up by binary search, decompresses the first hit into a fresh
 * string and labels it by the key that matched. A candidate that is absent or fails to decompress
 * gives way to the next, with the index page as the last resort. No state is kept between calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace vek {
namespace {

// Binary search, so the table must be sorted by key in byte order; in an unsorted one a present
// key may be missed.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view key) {
  const auto it =
      std::lower_bound(table.begin(), table.end(), key,
                       [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  std::array<std::uint8_t, 65536> chunk;
  while (true) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Appended before the result is looked at, because the final call can deliver bytes too:
    // 150000 bytes come out as 65536, 65536 and 18928.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // bytes after the stream's end
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ended early
  }
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The match is case-sensitive, and a key that is nothing but an extension does not count.
    if (key.size() > ext.size() && key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table,
                                       std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string base = path.empty() ? std::string("index.html") : std::string(path);
  // For "/about" the keys are /about, /about.html, /about/index.html and /index.html, so an
  // unknown path gets the index page.
  for (const std::string& key :
       {"/" + base, "/" + base + ".html", "/" + base + "/index.html", std::string("/index.html")}) {
    const EmbeddedAsset* asset = find(table, key);
    if (asset == nullptr) continue;
    auto bytes = brotli_decompress({asset->begin, asset->end});
    if (!bytes) continue;
    return ServedAsset{key, std::move(*bytes), mime_type_for(key)};
  }
  return std::nullopt;
}

}  // namespace vek
