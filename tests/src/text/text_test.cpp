#include <gtest/gtest.h>

#include "text/hex.hpp"
#include "text/unicode_space.hpp"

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
