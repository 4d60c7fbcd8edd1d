// The address classes at the edges of every block they name.

#include "nat/address_class.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace lyr::nat {
namespace {

// Checks how IPv4 and IPv6 addresses are sorted into usable and global ones, using tables of
// literal addresses with the expected answers. Each table row becomes its own test: the text is
// parsed, the address goes to the classifier, and the result is compared with the row's flags.
// IPv4 rows carry two flags because the two questions differ for some blocks, while IPv6 rows
// carry one. A last test covers the conversions between in6_addr, octets and text. The tests share
// no state, so they can run in any order.
struct V4Case {
  const char* ip;
  bool usable;  // is_usable_public_ipv4
  bool global;  // is_global_ipv4
};

class Ipv4Classes : public ::testing::TestWithParam<V4Case> {};

// A mistyped literal must end the test at the ASSERT, since the parse result is dereferenced right
// after it. The two checks are EXPECTs, so one run reports both answers, each with the address
// that gave it.
TEST_P(Ipv4Classes, UsableAndGlobal) {
  const auto& c = GetParam();
  const auto ip = Ipv4Addr::parse(c.ip);
  ASSERT_TRUE(ip) << c.ip;
  EXPECT_EQ(is_usable_public_ipv4(*ip), c.usable) << c.ip;
  EXPECT_EQ(is_global_ipv4(*ip), c.global) << c.ip;
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, Ipv4Classes,
    ::testing::Values(
        V4Case{"0.0.0.0", false, false}, V4Case{"0.255.255.255", true, false},
        V4Case{"1.0.0.0", true, true}, V4Case{"9.255.255.255", true, true},
        V4Case{"10.0.0.0", false, false}, V4Case{"10.255.255.255", false, false},
        V4Case{"11.0.0.0", true, true}, V4Case{"100.63.255.255", true, true},
        V4Case{"100.64.0.0", true, false}, V4Case{"100.127.255.255", true, false},
        V4Case{"100.128.0.0", true, true}, V4Case{"126.255.255.255", true, true},
        V4Case{"127.0.0.0", false, false}, V4Case{"127.255.255.255", false, false},
        V4Case{"128.0.0.0", true, true}, V4Case{"169.253.255.255", true, true},
        V4Case{"169.254.0.0", true, false}, V4Case{"169.254.255.255", true, false},
        V4Case{"169.255.0.0", true, true}, V4Case{"172.15.255.255", true, true},
        V4Case{"172.16.0.0", false, false}, V4Case{"172.31.255.255", false, false},
        V4Case{"172.32.0.0", true, true}, V4Case{"191.255.255.255", true, true},
        V4Case{"192.0.0.0", true, false}, V4Case{"192.0.0.8", true, false},
        V4Case{"192.0.0.9", true, true}, V4Case{"192.0.0.10", true, true},
        V4Case{"192.0.0.11", true, false}, V4Case{"192.0.0.255", true, false},
        V4Case{"192.0.1.0", true, true}, V4Case{"192.0.2.0", true, false},
        V4Case{"192.0.2.255", true, false}, V4Case{"192.0.3.0", true, true},
        V4Case{"192.167.255.255", true, true}, V4Case{"192.168.0.0", false, false},
        V4Case{"192.168.255.255", false, false}, V4Case{"192.169.0.0", true, true},
        V4Case{"198.17.255.255", true, true}, V4Case{"198.18.0.0", true, false},
        V4Case{"198.19.255.255", true, false}, V4Case{"198.20.0.0", true, true},
        V4Case{"198.51.99.255", true, true}, V4Case{"198.51.100.0", true, false},
        V4Case{"198.51.100.255", true, false}, V4Case{"198.51.101.0", true, true},
        V4Case{"203.0.112.255", true, true}, V4Case{"203.0.113.0", true, false},
        V4Case{"203.0.113.255", true, false}, V4Case{"203.0.114.0", true, true},
        // Multicast is no public address of a device, but the global class lets it through.
        V4Case{"223.255.255.255", true, true}, V4Case{"224.0.0.0", false, true},
        V4Case{"239.255.255.255", false, true}, V4Case{"240.0.0.0", true, false},
        V4Case{"255.255.255.254", true, false}, V4Case{"255.255.255.255", false, false}));

struct V6Case {
  const char* ip;
  bool global;
};

class Ipv6Global : public ::testing::TestWithParam<V6Case> {};

// inet_pton returns 1 only for valid text, so a bad row stops here instead of classifying the
// zeroed address as "::".
TEST_P(Ipv6Global, Boundaries) {
  const auto& c = GetParam();
  in6_addr addr{};
  ASSERT_EQ(::inet_pton(AF_INET6, c.ip, &addr), 1) << c.ip;
  EXPECT_EQ(is_ipv6_global(to_octets(addr)), c.global) << c.ip;
}

// The rows under 2001::/23 depend on exceptions winning over the block around them:
// 2001:1ff:ffff::1 is not global, yet 2001:1::1, 2001:3::1 and 2001:20::1 are. 2001:200::1 is the
// first row past that block.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Ipv6Global,
    ::testing::Values(
        V6Case{"::", false}, V6Case{"::1", false}, V6Case{"::2", true}, V6Case{"::ffff:0:0", false},
        V6Case{"::ffff:1.2.3.4", false}, V6Case{"::fffe:1.2.3.4", true},
        V6Case{"64:ff9b::1.2.3.4", true}, V6Case{"64:ff9b:1::1", false},
        V6Case{"64:ff9b:1:ffff::1", false}, V6Case{"64:ff9b:2::1", true}, V6Case{"100::1", false},
        V6Case{"100::ffff:ffff:ffff:ffff", false}, V6Case{"100:0:0:1::1", true},
        V6Case{"2001::1", false}, V6Case{"2001:1::1", true}, V6Case{"2001:1::2", true},
        V6Case{"2001:1::3", false}, V6Case{"2001:1:0:0:1::1", false}, V6Case{"2001:2::1", false},
        V6Case{"2001:3::1", true}, V6Case{"2001:3:ffff::1", true}, V6Case{"2001:4:112::1", true},
        V6Case{"2001:4:113::1", false}, V6Case{"2001:1f::1", false}, V6Case{"2001:20::1", true},
        V6Case{"2001:2f:ffff::1", true}, V6Case{"2001:30::1", false},
        V6Case{"2001:1ff:ffff::1", false}, V6Case{"2001:200::1", true},
        V6Case{"2001:db7:ffff::1", true}, V6Case{"2001:db8::1", false},
        V6Case{"2001:db8:ffff::1", false}, V6Case{"2001:db9::1", true}, V6Case{"fbff::1", true},
        V6Case{"fc00::1", false}, V6Case{"fdff:ffff::1", false}, V6Case{"fe00::1", true},
        V6Case{"fe7f::1", true}, V6Case{"fe80::1", false}, V6Case{"febf:ffff::1", false},
        V6Case{"fec0::1", true}, V6Case{"ff02::1", true}, V6Case{"2606:4700::1111", true}));

// Five zero groups must shrink to "::". The way back is compared as raw bytes, so a swapped byte
// order shows up even if the text looks right.
TEST(Ipv6Text, CompressedForm) {
  in6_addr addr{};
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8:0:0:0:0:0:1", &addr), 1);
  EXPECT_EQ(ipv6_to_string(to_octets(addr)), "2001:db8::1");
  const in6_addr back = to_in6(to_octets(addr));
  EXPECT_EQ(std::memcmp(&back, &addr, sizeof addr), 0);
}

}  // namespace
}  // namespace lyr::nat
