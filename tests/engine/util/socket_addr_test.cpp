/*
 * Checks that socket addresses keep their value through text and sockaddr conversions, and that an
 * IPv4-mapped IPv6 address equals its plain IPv4 form only after unmapped().
 */
#include "util/socket_addr.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace lyr {
namespace {

TEST(SocketAddr, ParseFormatTable) {
  struct Case {
    const char* text;
    bool valid;
    bool v4;
    std::uint16_t port;
  } cases[] = {
      {"1.2.3.4:80", true, true, 80},       {"[::1]:443", true, false, 443},
      {"[::]:0", true, false, 0},           {"0.0.0.0:65535", true, true, 65535},
      {"1.2.3.4:65536", false, false, 0},   {"1.2.3.4", false, false, 0},
      {"::1:80", false, false, 0},          {"[::1]", false, false, 0},
      {"host.example:80", false, false, 0}, {"1.2.3.4:8a", false, false, 0},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    ASSERT_EQ(a.has_value(), c.valid) << c.text;
    // Rejected rows end here, so their v4 and port fields are never compared.
    if (!a) continue;
    EXPECT_EQ(a->is_ipv4(), c.v4) << c.text;
    EXPECT_EQ(a->port(), c.port) << c.text;
    // A new valid row must be spelled exactly as to_string() writes it, since the input text is
    // also the expected output.
    EXPECT_EQ(a->to_string(), c.text);
    auto round = SocketAddr::from_sockaddr(a->as_sockaddr(), a->len());
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, *a);
  }
}

TEST(SocketAddr, MappedAddressUnmapsAndHashesAgree) {
  auto mapped = *SocketAddr::parse("[::ffff:198.18.0.7]:4000");
  auto plain = *SocketAddr::parse("198.18.0.7:4000");
  EXPECT_FALSE(mapped == plain);
  EXPECT_EQ(mapped.unmapped(), plain);
  // The first two elements are equal and must collapse into one, which needs matching hashes as
  // well as operator==; port 4001 keeps the third apart.
  std::unordered_set<SocketAddr> set{plain, mapped.unmapped(),
                                     *SocketAddr::parse("198.18.0.7:4001")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace lyr
