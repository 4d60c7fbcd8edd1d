// Version order: the pairs that decide whether an update is offered.

#include "update/version.hpp"

#include <gtest/gtest.h>

namespace vek::update {
namespace {

// The expected value tells how a stands to b, so kLess means that b is the newer version.
struct OrderCase {
  const char* a;
  const char* b;
  std::weak_ordering expected;
};

const auto kLess = std::weak_ordering::less;
const auto kEqual = std::weak_ordering::equivalent;
const auto kGreater = std::weak_ordering::greater;

// Labels compare without regard to case, alpha comes before beta, and a label's number compares as
// a number: 2 is below 10. A text that does not fit the form, through a leading V, a space, a
// newline or a digit in the label, counts as 0.0.0. 4294967295 still fits in 32 bits; one more
// does not, and that part becomes 0.
const OrderCase kOrderCases[] = {
    {"0.3.1-beta", "0.3.1", kLess},
    {"0.3.1", "0.3.1-beta", kGreater},
    {"0.3.1-BETA", "0.3.1-beta", kEqual},
    {"0.3.1-beta", "0.3.1-beta.1", kLess},
    {"0.3.1-beta.2", "0.3.1-beta.10", kLess},
    {"0.3.1-alpha.9", "0.3.1-beta", kLess},
    {"0.3.1-rc", "0.3.1-beta", kEqual},
    {"0.3.1-rc1", "0.0.0", kEqual},
    {"0.3.2-alpha", "0.3.1", kGreater},
    {"V0.4.0", "0.3.1", kLess},
    {"4294967296.0.0", "0.0.0", kEqual},
    {"4294967295.0.0", "0.0.0", kGreater},
    {"0.3.1\n", "0.0.0", kEqual},
    {" 0.3.1", "0.0.0", kEqual},
    {"0.10.0", "0.9.9", kGreater},
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, Compares) {
  const auto& c = GetParam();
  EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

INSTANTIATE_TEST_SUITE_P(Pairs, VersionOrder, ::testing::ValuesIn(kOrderCases));

TEST(ParseVersion, ReadsEveryPart) {
  EXPECT_EQ(parse_version("1.22.333-Beta.4"), (ParsedVersion{1, 22, 333, "beta", 4}));
  EXPECT_EQ(parse_version("1.2.3"), (ParsedVersion{1, 2, 3, std::nullopt, 0}));
  // Two parts are not enough: the 1 and the 2 are dropped as well, and the result is the default
  // value.
  EXPECT_EQ(parse_version("1.2"), ParsedVersion{});
}

// Texts from the server of any length are read in one pass: a long label or number, with or
// without a fault at the end, gives the version or 0.0.0, never a crash.
TEST(ParseVersion, LongTextsFromTheServer) {
  const std::size_t n = 1'000'000;
  const std::string letters(n, 'b');
  const std::string digits(n, '7');
  const std::string zeros(n, '0');
  struct Case {
    std::string text;
    ParsedVersion expected;
  };
  // An overflowing number zeroes only its own part, so "1.2." and a million sevens keeps 1 and 2.
  // A fault in the form voids the whole text. Leading zeros do not count as overflow, however many
  // there are.
  const Case cases[] = {
      {"1.2.3-" + letters, {1, 2, 3, letters, 0}},
      {"1.2.3-" + letters + "1", {}},
      {"1.2.3-beta." + zeros + "5", {1, 2, 3, "beta", 5}},
      {"1.2.3-beta." + digits, {1, 2, 3, "beta", 0}},
      {"1.2." + digits, {1, 2, 0, std::nullopt, 0}},
      {zeros + "1.2.3", {1, 2, 3, std::nullopt, 0}},
      {"1.2.3-" + letters + ".", {}},
      {digits, {}},
  };
  for (const auto& c : cases) {
    // Prints the first 16 characters only, as the whole text can be over a million long.
    EXPECT_EQ(parse_version(c.text), c.expected) << c.text.substr(0, 16);
  }
  // A label other than alpha or beta ranks level with beta, so the long one is neither newer nor
  // older.
  EXPECT_EQ(compare_versions("0.3.1-beta", "0.3.1-" + letters), std::weak_ordering::equivalent);
}

}  // namespace
}  // namespace vek::update
