// The embedded asset table: the generator (on a fixture folder), the look-up with its fallbacks,
// Brotli decoding, MIME types, and the program's own table.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vek {
std::span<const EmbeddedAsset> fixture_assets();  // generated from asset_fixture/

namespace {

struct LookupCase {
  const char* path;
  const char* key;
};

// The rows follow the order of the look-up: the path itself, then with ".html" added, then with
// "/index.html" added, and at last "/index.html". A missing leading slash is supplied first, so
// "sub/" is looked up as "/sub/".
TEST(ServeAsset, FallbackChain) {
  const std::vector<LookupCase> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/node-selector", "/index.html"},
      {"/page", "/page.html"},
      {"/sub", "/sub/index.html"},
      {"sub/", "/index.html"},  // "/sub/" + ".html" and "/sub//index.html" do not exist
      {"/assets/app-AbC_12-x.js", "/assets/app-AbC_12-x.js"},
      {"/assets/missing-00000000.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(fixture_assets(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
  auto script = serve_asset(fixture_assets(), "/assets/app-AbC_12-x.js");
  EXPECT_EQ(script->bytes, "export const x = \"模块\";\n");
  EXPECT_EQ(script->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_asset(fixture_assets(), "/")->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(serve_asset(fixture_assets(), "/assets/index-00000000.css")->mime_type,
            "text/css; charset=utf-8");
}

TEST(ServeAsset, DamagedStreamCountsAsMissing) {
  const auto good = fixture_assets();
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00};
  std::vector<EmbeddedAsset> table(good.begin(), good.end());
  for (auto& entry : table) {
    // The key stays and only the bytes are swapped, so the look-up of "/page" still finds this
    // entry and the decoding is what fails. The search then goes on to the fallback.
    if (entry.key == "/page.html") entry = {entry.key, junk, junk + sizeof junk};
  }
  EXPECT_EQ(serve_asset(table, "/page")->key, "/index.html");
  // With an empty table even the last fallback is missing, so the result is empty.
  EXPECT_FALSE(serve_asset(std::span<const EmbeddedAsset>(), "/"));
}

TEST(BrotliDecompress, RefusesTruncatedAndTrailingBytes) {
  const auto entry = fixture_assets()[0];
  std::vector<unsigned char> stream(entry.begin, entry.end);
  ASSERT_TRUE(brotli_decompress(stream));
  // One byte short must fail and not give a partial text. The zero byte added below must fail too,
  // although the stream before it is complete.
  EXPECT_FALSE(brotli_decompress(std::span(stream).first(stream.size() - 1)));
  stream.push_back(0);
  EXPECT_FALSE(brotli_decompress(stream));
}

TEST(MimeTypeFor, Table) {
  EXPECT_EQ(mime_type_for("/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/a.ttf"), "font/ttf");
  EXPECT_EQ(mime_type_for("/icon.png"), "image/png");
  EXPECT_EQ(mime_type_for("/x.unknown"), "application/octet-stream");
  // There is no dot in the name, so "js" is not taken for an extension.
  EXPECT_EQ(mime_type_for("/js"), "application/octet-stream");
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence, and 0 marks a byte that cannot start one.
    // For "模" (E6 A8 A1), E6 >> 4 is 14, so n is 3, and A8 and A1 must then both have the top bits
    // 10.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checked before the inner loop, so a sequence cut off by the end of the text is refused
    // without reading past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(EmbeddedAssets, ProgramTableIsSortedAndEveryEntryDecodes) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].key);
    if (i > 0) {
      // The strict comparison also rules out two entries with the same key.
      EXPECT_LT(table[i - 1].key, table[i].key);
    }
    EXPECT_TRUE(table[i].key.starts_with('/'));
    auto bytes = brotli_decompress({table[i].begin, table[i].end});
    ASSERT_TRUE(bytes);
    const auto mime = mime_type_for(table[i].key);
    // Types without a charset, such as fonts and images, hold arbitrary bytes and are not checked
    // as text.
    if (mime.find("charset=utf-8") != std::string_view::npos) {
      EXPECT_TRUE(valid_utf8(*bytes));
    }
  }
  auto index = serve_asset(table, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->key, "/index.html");
  EXPECT_NE(index->bytes.find("lang=\"zh-CN\""), std::string::npos);
}

}  // namespace
}  // namespace vek
