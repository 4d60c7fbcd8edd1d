/*
 * Runs a table of strings through Ipv4Addr::parse and checks that the accepted ones give the
 * expected number and print back as the same text.
 */
#include "util/ipv4_addr.hpp"

#include <gtest/gtest.h>

namespace lyr {
namespace {

TEST(Ipv4Addr, ParseAndFormat) {
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t value;
  } cases[] = {
      {"10.26.0.5", true, 0x0A1A0005},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"1.2.3", false, 0},
      {"1.2.3.256", false, 0},
      {"", false, 0},
      {"1.2.3.4 ", false, 0},
      {"1111.2.3.4.5.6", false, 0},
  };
  for (const auto& c : cases) {
    auto a = Ipv4Addr::parse(c.text);
    EXPECT_EQ(a.has_value(), c.valid) << c.text;
    if (a) {
      EXPECT_EQ(a->to_u32(), c.value);
      EXPECT_EQ(a->to_string(), c.text);
      EXPECT_EQ(fmt::format("{}", *a), c.text);
    }
  }
}

}  // namespace
}  // namespace lyr
