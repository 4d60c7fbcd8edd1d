/*
 * Checks two address tables built with new_ from configured entries: one gives the next hop for a
 * destination, the other says whether a destination is permitted. Both clear the host bits with
 * the mask and order their networks from the highest number down; the route table also keeps
 * configured order among equal destinations. A route lookup takes the first match in that order,
 * so order decides the answer where networks overlap. The cases compare the resulting order first,
 * then probe addresses inside and outside the networks.
 */
#include "external_route/external_route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lyr {
namespace {

Ipv4Addr ip(const char* text) {
  // The parse result is dereferenced unchecked, so the text must be a well-formed IPv4 literal.
  return *Ipv4Addr::parse(text);
}

std::string describe(const std::vector<Ipv4Network>& routes) {
  std::string out;
  for (const auto& r : routes) out += fmt::format("{}/{} ", r.address, r.mask);
  return out;
}

// Three distinct next hops, so the answer of a lookup tells which entry matched.
const Ipv4Addr kA = ip("172.23.0.2");
const Ipv4Addr kB = ip("172.23.0.3");
const Ipv4Addr kC = ip("172.23.0.4");

TEST(ExternalRoute, TableOrderAndNextHop) {
  struct Lookup {
    const char* ip;
    // nullopt means that no entry covers the address.
    std::optional<Ipv4Addr> next_hop;
  };
  struct Case {
    const char* name;
    std::vector<ExternalRouteEntry> entries;
    std::vector<Ipv4Network> routes;  // expected to_route
    std::vector<Lookup> lookups;
  } cases[] = {
      {"destination masked, higher network first",
       {{ip("10.1.2.3"), ip("255.255.0.0"), kA}, {ip("10.2.0.0"), ip("255.255.0.0"), kB}},
       {{ip("10.2.0.0"), ip("255.255.0.0")}, {ip("10.1.0.0"), ip("255.255.0.0")}},
       {{"10.1.9.9", kA}, {"10.2.0.1", kB}, {"10.3.0.1", std::nullopt}}},
      {"same destination keeps configured order, first wins",
       {{ip("172.23.5.9"), ip("255.255.255.0"), kA}, {ip("172.23.5.0"), ip("255.255.255.0"), kB}},
       {{ip("172.23.5.0"), ip("255.255.255.0")}, {ip("172.23.5.0"), ip("255.255.255.0")}},
       {{"172.23.5.200", kA}}},
      {"equal destinations with different masks stay in configured order",
       {{ip("172.23.0.0"), ip("255.255.0.0"), kA}, {ip("172.23.0.0"), ip("255.255.255.0"), kB}},
       {{ip("172.23.0.0"), ip("255.255.0.0")}, {ip("172.23.0.0"), ip("255.255.255.0")}},
       {{"172.23.0.9", kA}, {"172.23.77.1", kA}}},
      {"sorted as unsigned numbers: high first octets come first",
       {{ip("10.0.0.0"), ip("255.0.0.0"), kA},
        {ip("198.18.0.0"), ip("255.254.0.0"), kB},
        {ip("172.23.0.0"), ip("255.255.0.0"), kC}},
       {{ip("198.18.0.0"), ip("255.254.0.0")},
        {ip("172.23.0.0"), ip("255.255.0.0")},
        {ip("10.0.0.0"), ip("255.0.0.0")}},
       {{"198.19.255.255", kB},
        {"172.23.1.1", kC},
        {"10.255.0.1", kA},
        {"11.0.0.1", std::nullopt}}},
      {"a zero mask matches everything but sorts last",
       {{ip("172.23.9.1"), ip("0.0.0.0"), kA}, {ip("172.23.9.0"), ip("255.255.255.0"), kB}},
       {{ip("172.23.9.0"), ip("255.255.255.0")}, {ip("0.0.0.0"), ip("0.0.0.0")}},
       {{"172.23.9.5", kB}, {"198.18.0.1", kA}, {"255.255.255.255", kA}}},
      {"a host route matches only its address",
       {{ip("172.23.9.7"), ip("255.255.255.255"), kA}},
       {{ip("172.23.9.7"), ip("255.255.255.255")}},
       {{"172.23.9.7", kA}, {"172.23.9.6", std::nullopt}}},
      {"empty table", {}, {}, {{"172.23.0.1", std::nullopt}, {"0.0.0.0", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = ExternalRoute::new_(c.entries);
    EXPECT_EQ(table.to_route(), c.routes) << describe(table.to_route());
    for (const auto& l : c.lookups) EXPECT_EQ(table.next_hop(ip(l.ip)), l.next_hop) << l.ip;
  }
}

TEST(ExternalRoute, StableAmongManyEqualDestinations) {
  // Enough entries that an unstable sort would reorder them.
  std::vector<ExternalRouteEntry> entries;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const Ipv4Addr network = i % 2 ? ip("172.23.1.0") : ip("172.23.2.0");
    entries.push_back({Ipv4Addr(network.to_u32() | i), ip("255.255.255.0"),
                       Ipv4Addr(ip("198.18.0.0").to_u32() + i)});
  }
  const auto table = ExternalRoute::new_(entries);
  // Stops here on a wrong size, because the loop below indexes 40 entries.
  ASSERT_EQ(table.entries().size(), 40u);
  for (std::size_t k = 0; k < 40; ++k) {
    const auto& e = table.entries()[k];
    const std::uint32_t configured = e.next_hop.to_u32() - ip("198.18.0.0").to_u32();
    // Even entries (172.23.2.0) first, each group in configured order.
    const auto expected = static_cast<std::uint32_t>(k < 20 ? 2 * k : 2 * (k - 20) + 1);
    // For example, k = 19 expects index 38, the last even one, k = 20 expects 1 and k = 39 expects
    // 39.
    EXPECT_EQ(configured, expected) << k;
  }
  // Twenty entries match each address, and the first configured one wins: index 1 for the odd
  // group, index 0 for the even group.
  EXPECT_EQ(table.next_hop(ip("172.23.1.200")), ip("198.18.0.1"));
  EXPECT_EQ(table.next_hop(ip("172.23.2.200")), ip("198.18.0.0"));
}

TEST(AllowExternalRoute, Allows) {
  struct Case {
    const char* name;
    std::vector<Ipv4Network> networks;
    std::vector<const char*> allowed;
    std::vector<const char*> refused;
  } cases[] = {
      {"empty table refuses everything",
       {},
       {},
       {"0.0.0.0", "172.23.0.1", "198.18.0.1", "255.255.255.255"}},
      {"network masked on construction",
       {{ip("172.23.9.77"), ip("255.255.255.0")}},
       {"172.23.9.0", "172.23.9.1", "172.23.9.255"},
       {"172.23.10.1", "172.23.8.255"}},
      {"any of several networks",
       {{ip("172.23.9.0"), ip("255.255.255.0")}, {ip("198.18.0.0"), ip("255.254.0.0")}},
       {"172.23.9.3", "198.19.4.4"},
       {"198.20.0.1", "172.23.0.1"}},
      {"host network", {{ip("172.23.4.4"), ip("255.255.255.255")}}, {"172.23.4.4"}, {"172.23.4.5"}},
      {"zero mask allows everything",
       {{ip("172.23.4.4"), ip("0.0.0.0")}},
       {"0.0.0.0", "172.23.200.1", "255.255.255.255"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = AllowExternalRoute::new_(c.networks);
    for (const char* a : c.allowed) EXPECT_TRUE(table.allows(ip(a))) << a;
    for (const char* r : c.refused) EXPECT_FALSE(table.allows(ip(r))) << r;
  }
}

TEST(AllowExternalRoute, NetworksMaskedAndSortedDescending) {
  const auto table = AllowExternalRoute::new_({{ip("10.1.2.3"), ip("255.255.0.0")},
                                               {ip("198.18.7.7"), ip("255.255.255.0")},
                                               {ip("10.1.0.0"), ip("255.0.0.0")}});
  const std::vector<Ipv4Network> expected = {{ip("198.18.7.0"), ip("255.255.255.0")},
                                             {ip("10.1.0.0"), ip("255.255.0.0")},
                                             {ip("10.0.0.0"), ip("255.0.0.0")}};
  EXPECT_EQ(table.networks(), expected) << describe(table.networks());
}

}  // namespace
}  // namespace lyr
