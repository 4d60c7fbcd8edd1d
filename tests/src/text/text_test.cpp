#include <gtest/gtest.h>

#include "text/hex.hpp"
#include "text/unicode_space.hpp"
#include "text/utf8.hpp"

namespace vek::text {
namespace {

TEST(UnicodeSpace, TrimsEveryWhiteSpaceKindButNotOtherBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0name\u2003\u0085", "name"},
      {"  a b  ", "a b"},
      {"\u200bname", "\u200bname"},  // zero-width space is not white space
      {"\xc2", "\xc2"},              // a cut-off sequence stays
      {"\u4e2d\u6587 ", "\u4e2d\u6587"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(UnicodeSpace, SplitsAtRunsOfWhiteSpace) {
  const auto pieces = split_unicode_space("\u00a0Intel\u00ae  Core\u2122\ti7 \u3000");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "Intel\u00ae");
  EXPECT_EQ(pieces[1], "Core\u2122");
  EXPECT_EQ(pieces[2], "i7");
  EXPECT_TRUE(split_unicode_space(" \n ").empty());
}

// Bytes from outside that are not UTF-8: each one becomes U+FFFD and never takes the bytes after
// it along; well-formed characters stay as they are.
TEST(Utf8, MalformedBytesAreReplacedOneByOne) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \u4e2d\U0001F600", "plain \u4e2d\U0001F600"},
      {"a\xc3/b", "a" + r + "/b"},          // a lead byte without its continuation
      {"\xe6\x9b", r + r},                  // cut off at the end
      {"\xc0\xaf", r + r},                  // an overlong "/"
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\xff", r + r},                  // a stray continuation byte, 0xFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in))) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, PrefixesEndBetweenCharacters) {
  const std::string text = "ab\u4e2d\U0001F600";  // 2 + 3 + 4 bytes
  struct Case {
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {0, ""},         {2, "ab"},       {3, "ab"}, {4, "ab"},
      {5, "ab\u4e2d"}, {8, "ab\u4e2d"}, {9, text}, {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(text, c.max), c.out) << c.max;
  // Malformed bytes are cut like any byte.
  EXPECT_EQ(utf8_prefix("a\xe6\x9b\xff", 3), "a\xe6\x9b");
}

TEST(Hex, DecodesBothCasesAndRejectsMalformedText) {
  const auto lower = from_hex("00ff7a");
  const auto upper = from_hex("00FF7A");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(to_hex(*lower), "00ff7a");
  for (const char* bad : {"0", "0g", "0x00", "00 11", "abc"}) {
    EXPECT_FALSE(from_hex(bad).ok()) << bad;
  }
  EXPECT_TRUE(from_hex("").ok());
}

}  // namespace
}  // namespace vek::text
