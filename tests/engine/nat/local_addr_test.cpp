// Local address probes: connected to loopback or to a namespace's own address, never outward.

#include "nat/local_addr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "nat_test_util.hpp"
#include "tests/engine/channel/test_netns.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::nat {
namespace {

using test::v4;
using test::v6;

TEST(LocalAddr, ProbeAddressesAreLiteralsWithPort80) {
  const auto ipv4 = SocketAddr::parse(kProbeAddresses.ipv4);
  const auto ipv6 = SocketAddr::parse(kProbeAddresses.ipv6);
  ASSERT_TRUE(ipv4 && ipv6);
  EXPECT_TRUE(ipv4->is_ipv4());
  EXPECT_TRUE(ipv6->is_ipv6());
  EXPECT_EQ(ipv4->port(), 80);
  EXPECT_EQ(ipv6->port(), 80);
  EXPECT_TRUE(is_global_ipv4(*ipv4->ipv4()));
  EXPECT_TRUE(is_ipv6_global(to_octets(*ipv6->ipv6())));
}

TEST(LocalAddr, LoopbackProbe) {
  test::LogCapture logs;
  auto ipv4 = local_ipv4_("127.0.0.1:80");
  ASSERT_TRUE(ipv4.ok()) << ipv4.error().to_string();
  EXPECT_EQ(*ipv4, v4("127.0.0.1"));
  EXPECT_EQ(local_ipv4("127.0.0.1:80"), v4("127.0.0.1"));

  auto ipv6 = local_ipv6_("[::1]:80");
  ASSERT_TRUE(ipv6.ok()) << ipv6.error().to_string();
  EXPECT_EQ(*ipv6, v6("::1"));
  // ::1 is no global address: none, and no warning.
  EXPECT_EQ(local_ipv6("[::1]:80"), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LocalAddr, FailedProbesWarnAndGiveNothing) {
  test::LogCapture logs;
  EXPECT_EQ(local_ipv4("not an address"), std::nullopt);
  // An IPv6-only socket cannot be connected to an IPv4 address.
  EXPECT_EQ(local_ipv6("127.0.0.1:80"), std::nullopt);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning lyr::nat: 获取ipv4失败：invalid probe address not an address");
  EXPECT_EQ(lines[1].rfind("warning lyr::nat: 获取ipv6失败：connect: ", 0), 0u) << lines[1];
}

// In a namespace of the test's own: the address of the interface the route leads out of, and
// ENETUNREACH once that route is gone.
TEST(LocalAddr, NamespaceRouteDecides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  test::TestNetns ns;
  ASSERT_TRUE(ns.ok()) << "ip netns add " << ns.name() << " failed";
  ASSERT_EQ(ns.ip({"link", "add", "lyr-nat0", "type", "veth", "peer", "name", "lyr-nat1"}), 0);
  ASSERT_EQ(ns.ip({"addr", "add", "198.18.0.1/24", "dev", "lyr-nat0"}), 0);
  ASSERT_EQ(ns.ip({"link", "set", "lyr-nat0", "up"}), 0);
  ASSERT_EQ(ns.ip({"link", "set", "lyr-nat1", "up"}), 0);
  ASSERT_TRUE(ns.run_inside([] {
    EXPECT_EQ(local_ipv4("198.18.0.77:80"), v4("198.18.0.1"));
    test::LogCapture logs;
    EXPECT_EQ(local_ipv4("198.19.0.1:80"), std::nullopt);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].rfind("warning lyr::nat: 获取ipv4失败：connect: ", 0), 0u)
        << logs.lines()[0];
  }));
}

}  // namespace
}  // namespace lyr::nat
