/*
 * Exercises the route table through its public calls: which routes it admits, how an address's
 * list is ordered, which route a lookup picks and when an address disappears. Most tests fill a
 * table with add_route and then compare the complete list, order included, through routes_of, or
 * ask lists_address whether the address is present. The table-driven tests build a fresh table for
 * each row, so no state passes between cases. Only the test of receive times moves a clock, which
 * it shares with Idle through the table.
 */
#include "channel/route_table.hpp"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "channel/idle.hpp"
#include "route_test_support.hpp"

namespace lyr::channel {
namespace {

using test::key;
using test::kOtherPeer;
using test::kPeer;
using test::ManualClock;
using test::route;

// The routes the table lists for one address, in list order (empty when the address is absent).
std::vector<Route> routes_of(const RouteTable& table, Ipv4Addr ip) {
  // The matching list is copied into the result, so callers can compare it after the table has
  // changed.
  for (auto& [addr, routes] : table.route_table()) {
    if (addr == ip) return routes;
  }
  return {};
}

// Tells an absent address from one that is listed with an empty vector; routes_of gives an empty
// result for both.
bool lists_address(const RouteTable& table, Ipv4Addr ip) {
  for (const auto& entry : table.route_table()) {
    if (entry.first == ip) return true;
  }
  return false;
}

// Each row adds `existing` to a fresh table, makes one more add through the call that `mode`
// selects, then checks the returned verdict and the resulting list separately.
TEST(RouteTable, AdmissionTable) {
  constexpr auto kAll = UseChannelType::All;
  constexpr auto kP2p = UseChannelType::P2p;
  constexpr auto kRelay = UseChannelType::Relay;
  constexpr bool kFirst = true;   // first_latency on
  constexpr bool kFewer = false;  // first_latency off: fewer hops win
  enum Mode { kAdd, kIfAbsent };
  using List = std::vector<Route>;
  struct Case {
    const char* name;
    UseChannelType policy;
    bool first_latency;
    // These go in through add_route even in the absent-only rows, so only the last add differs
    // between the modes.
    List existing;  // added in this order, each must be admitted
    Route added;
    Mode mode;
    // The expected return value, which is not the same as "the list changed": the absent-only row
    // for a known key expects true although its route keeps rt 10 and the offered rt 5 is dropped.
    bool admitted;
    // Compared in list order, not as a set. Direct routes with rt 20 and 10 followed by one with
    // rt 5 give 10, 20, 5, because the new route is placed last without being sorted in.
    List after;
  };
  // route(key, metric, rt)
  // clang-format off
  const Case cases[] = {
    {"p2p refuses relayed route for new address", kP2p, kFewer,
     {}, route(1, 2, 10), kAdd, false, {}},
    {"p2p refuses relayed route for known address", kP2p, kFewer,
     {route(1, 1, 10)}, route(2, 2, 5), kAdd, false, {route(1, 1, 10)}},
    {"p2p refuses relayed route with first_latency on", kP2p, kFirst,
     {route(1, 1, 10)}, route(2, 2, 5), kAdd, false, {route(1, 1, 10)}},
    {"p2p refuses relayed route also absent-only", kP2p, kFewer,
     {}, route(1, 3, 10), kIfAbsent, false, {}},
    {"p2p admits direct route", kP2p, kFewer,
     {}, route(1, 1, 10), kAdd, true, {route(1, 1, 10)}},
    {"relay policy admits relayed route", kRelay, kFewer,
     {}, route(1, 2, 10), kAdd, true, {route(1, 2, 10)}},
    {"more hops than a known route refused", kAll, kFewer,
     {route(1, 1, 10)}, route(2, 2, 5), kAdd, false, {route(1, 1, 10)}},
    {"known route getting worse refused", kAll, kFewer,
     {route(1, 1, 10)}, route(1, 2, 5), kAdd, false, {route(1, 1, 10)}},
    {"more hops refused also absent-only", kAll, kFewer,
     {route(1, 1, 10)}, route(2, 2, 5), kIfAbsent, false, {route(1, 1, 10)}},
    {"direct route evicts every relayed one", kAll, kFewer,
     {route(1, 3, 20), route(2, 2, 10)}, route(3, 1, 30), kAdd, true, {route(3, 1, 30)}},
    {"direct route keeps direct ones", kAll, kFewer,
     {route(1, 1, 20), route(2, 1, 10)}, route(3, 1, 5), kAdd, true,
     {route(2, 1, 10), route(1, 1, 20), route(3, 1, 5)}},
    {"fewer hops joins without eviction", kAll, kFewer,
     {route(1, 3, 10)}, route(2, 2, 5), kAdd, true, {route(1, 3, 10), route(2, 2, 5)}},
    {"equal hops join", kAll, kFewer,
     {route(1, 2, 10)}, route(2, 2, 5), kAdd, true, {route(1, 2, 10), route(2, 2, 5)}},
    {"update of the same key", kAll, kFewer,
     {route(1, 1, 10)}, route(1, 1, 5), kAdd, true, {route(1, 1, 5)}},
    {"first_latency keeps more hops", kAll, kFirst,
     {route(1, 1, 10)}, route(2, 3, 20), kAdd, true, {route(1, 1, 10), route(2, 3, 20)}},
    {"first_latency keeps relayed beside new direct", kAll, kFirst,
     {route(1, 3, 10), route(2, 2, 20)}, route(3, 1, 30), kAdd, true,
     {route(1, 3, 10), route(2, 2, 20), route(3, 1, 30)}},
    {"first_latency lets a known route get worse", kAll, kFirst,
     {route(1, 1, 10)}, route(1, 2, 5), kAdd, true, {route(1, 2, 5)}},
    {"absent-only leaves a known key untouched", kAll, kFewer,
     {route(1, 1, 10)}, route(1, 1, 5), kIfAbsent, true, {route(1, 1, 10)}},
    {"absent-only adds a new key", kAll, kFewer,
     {route(1, 1, 10)}, route(2, 1, 9999), kIfAbsent, true, {route(1, 1, 10), route(2, 1, 9999)}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteTable table(c.policy, c.first_latency, 2);
    // A refused setup route ends the whole test, not just this row, since ASSERT returns from the
    // function; later rows would then not run.
    for (const Route& r : c.existing) ASSERT_TRUE(table.add_route(kPeer, r));
    const bool admitted = c.mode == kIfAbsent ? table.add_route_if_absent(kPeer, c.added)
                                              : table.add_route(kPeer, c.added);
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(routes_of(table, kPeer), c.after);
    // An address never stays behind with an empty list.
    EXPECT_EQ(lists_address(table, kPeer), !c.after.empty());
  }
}

// An append sorts what is already there and then puts the new route at the end, whereas an update
// sorts afterwards. Adding rt 30 and 10 therefore leaves 30, 10; adding 20 turns that into 10, 30
// and then 10, 30, 20. Only an update brings the list to 10, 20, 30.
TEST(RouteTable, ListIsSortedBeforeAppendAndAfterUpdate) {
  RouteTable table(UseChannelType::All, false, 2);
  ASSERT_TRUE(table.add_route(kPeer, route(1, 1, 30)));
  ASSERT_TRUE(table.add_route(kPeer, route(2, 1, 10)));
  EXPECT_EQ(routes_of(table, kPeer), (std::vector<Route>{route(1, 1, 30), route(2, 1, 10)}));
  ASSERT_TRUE(table.add_route(kPeer, route(3, 1, 20)));
  const std::vector<Route> appended{route(2, 1, 10), route(1, 1, 30), route(3, 1, 20)};
  EXPECT_EQ(routes_of(table, kPeer), appended);

  const std::vector<Route> sorted{route(2, 1, 10), route(3, 1, 20), route(1, 1, 30)};
  // Adding a route again with unchanged values is enough to trigger the sort, whichever of the
  // three it is. Each pass needs a new table because one update would leave the list sorted for
  // the next.
  for (const Route& r : appended) {
    SCOPED_TRACE(fmt::format("{}", r));
    RouteTable copy(UseChannelType::All, false, 2);
    for (const Route& a : appended) ASSERT_TRUE(copy.add_route(kPeer, a));
    ASSERT_EQ(routes_of(copy, kPeer), appended);
    ASSERT_TRUE(copy.add_route(kPeer, r));
    EXPECT_EQ(routes_of(copy, kPeer), sorted);
  }
}

TEST(RouteTable, AddIfAbsentLeavesMetricTimeAndReceiveTimeAlone) {
  // Declared before the table so that it is destroyed after it; the function from fn() holds a
  // pointer to this clock.
  ManualClock clock;
  auto table = std::make_shared<RouteTable>(UseChannelType::All, false, 2, clock.fn());
  const Idle idle(std::chrono::seconds(10), table);
  ASSERT_TRUE(table->add_route(kPeer, route(1, 1, 9999)));
  clock.advance(std::chrono::seconds(3));

  // The offered metric 2 and rt 40 must both be ignored, yet the call still returns true because
  // the key is present.
  EXPECT_TRUE(table->add_route_if_absent(kPeer, route(1, 2, 40)));
  EXPECT_EQ(routes_of(*table, kPeer), std::vector<Route>{route(1, 1, 9999)});
  // Checked for a value before the next line dereferences it. Asking twice is harmless here, as
  // the clock does not move in between.
  ASSERT_TRUE(idle.next_idle().sleep_for());
  // The limit of 10 s minus the 3 s since add_route leaves 7 s. Had the absent-only call refreshed
  // the receive time, the answer would be 10 s again.
  EXPECT_EQ(idle.next_idle().sleep_for()->duration, std::chrono::seconds(7));

  // add_route on the same key does refresh the receive time.
  EXPECT_TRUE(table->add_route(kPeer, route(1, 1, 40)));
  ASSERT_TRUE(idle.next_idle().sleep_for());
  EXPECT_EQ(idle.next_idle().sleep_for()->duration, std::chrono::seconds(10));
}

TEST(RouteTable, GetRouteByIdTable) {
  struct Case {
    const char* name;
    bool first_latency;
    std::vector<Route> routes;            // added in this order
    // The position in this list is the id passed to the lookup, so a row with four values makes
    // four calls on the same table.
    std::vector<std::int64_t> rt_by_try;  // rt of the route for tries 0, 1, ...; -1: not found
  };
  // Added in rising rt, so the sort before each append leaves this order and ids map straight to
  // positions: id 3 wraps to 3 mod 3 = 0 and gives rt 10 again.
  const std::vector<Route> measured{route(1, 1, 10), route(2, 1, 20), route(3, 1, 30)};
  // clang-format off
  const Case cases[] = {
    {"rotates over measured routes", false, measured, {10, 20, 30, 10}},
    {"first_latency always takes the first", true, measured, {10, 10, 10, 10}},
    {"unmeasured route is skipped for the first measured", false,
     {route(1, 1, 10), route(2, 1, 9999), route(3, 1, 30)}, {10, 10, 30, 10}},
    {"only unmeasured routes: not found", false, {route(1, 1, 9999)}, {-1, -1}},
    {"only unmeasured routes with first_latency: that route", true, {route(1, 1, 9999)},
     {9999, 9999}},
    {"unknown address: not found", false, {}, {-1}},
    {"unknown address with first_latency: not found", true, {}, {-1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteTable table(UseChannelType::All, c.first_latency, 2);
    for (const Route& r : c.routes) ASSERT_TRUE(table.add_route(kPeer, r));
    for (std::size_t i = 0; i < c.rt_by_try.size(); ++i) {
      SCOPED_TRACE(i);
      auto got = table.get_route_by_id(i, kPeer);
      // Both lookups must agree on every id: a miss is a NotFound error from get_route_by_id and
      // an empty optional from try_route_by_id.
      if (c.rt_by_try[i] < 0) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
        EXPECT_EQ(got.error().to_string(), "route not found");
        EXPECT_FALSE(table.try_route_by_id(i, kPeer));
      } else {
        // The streamed text is evaluated only if the assertion fails, so error() is not called on
        // a successful result.
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(got->rt, c.rt_by_try[i]);
        EXPECT_EQ(table.try_route_by_id(i, kPeer), *got);
      }
    }
  }
}

TEST(RouteTable, RemovingTheLastRouteRemovesTheAddress) {
  RouteTable table(UseChannelType::All, false, 2);
  ASSERT_TRUE(table.add_route(kPeer, route(1, 1, 10)));
  ASSERT_TRUE(table.add_route(kPeer, route(2, 1, 20)));
  // Uses the same key as the first route of kPeer, which shows that removal is limited to the
  // address it names.
  ASSERT_TRUE(table.add_route(kOtherPeer, route(1, 1, 10)));

  table.remove_route(kPeer, key(3));                                          // no such key
  table.remove_route(kPeer, RouteKey{ConnectProtocol::TCP, 1, key(1).addr});  // other protocol
  // Removal needs the complete key to match; a key that differs in the protocol alone leaves the
  // list as it was.
  EXPECT_EQ(routes_of(table, kPeer).size(), 2u);

  table.remove_route(kPeer, key(1));
  EXPECT_EQ(routes_of(table, kPeer), std::vector<Route>{route(2, 1, 20)});
  EXPECT_EQ(table.p2p_num(kPeer), 1u);

  table.remove_route(kPeer, key(2));
  EXPECT_FALSE(lists_address(table, kPeer));
  // With the address gone, the queries answer with zero, an empty optional or an error; none of
  // them needs the caller to check for the address first.
  EXPECT_EQ(table.p2p_num(kPeer), 0u);
  EXPECT_FALSE(table.route_one(kPeer));
  EXPECT_FALSE(table.get_route_by_id(0, kPeer).ok());
  // The other address is untouched, and the removed one can come back.
  EXPECT_EQ(routes_of(table, kOtherPeer), std::vector<Route>{route(1, 1, 10)});
  // Metric 2 is a deliberate choice: with first_latency off it would be refused beside the earlier
  // metric 1 routes, so its admission shows that nothing of them is remembered.
  EXPECT_TRUE(table.add_route(kPeer, route(3, 2, 30)));
  EXPECT_EQ(routes_of(table, kPeer), std::vector<Route>{route(3, 2, 30)});
}

TEST(RouteTable, DirectRouteQueries) {
  // first_latency keeps relayed routes beside direct ones, so every query sees a mixed list.
  RouteTable table(UseChannelType::All, true, 2);
  ASSERT_TRUE(table.add_route(kPeer, route(1, 2, 5)));
  ASSERT_TRUE(table.add_route(kPeer, route(2, 1, 20)));
  ASSERT_TRUE(table.add_route(kPeer, route(3, 1, 10)));
  ASSERT_TRUE(table.add_route(kPeer, route(3, 1, 10)));  // update: sorts to 5, 10, 20
  ASSERT_TRUE(table.add_route(kOtherPeer, route(4, 3, 10)));

  // route_one takes the head of the list even when that route is relayed, while route_one_p2p
  // passes over the metric 2 route with rt 5 and takes the first one with metric 1, rt 10.
  EXPECT_EQ(table.route_one(kPeer), route(1, 2, 5));
  EXPECT_EQ(table.route_one_p2p(kPeer), route(3, 1, 10));
  EXPECT_EQ(table.route_one(kOtherPeer), route(4, 3, 10));
  EXPECT_FALSE(table.route_one_p2p(kOtherPeer));
  EXPECT_EQ(table.p2p_num(kPeer), 2u);
  EXPECT_EQ(table.p2p_num(kOtherPeer), 0u);
  EXPECT_EQ(table.route_table().size(), 2u);

  // Holds one route per address, the same one route_one_p2p picks. kOtherPeer has only a metric 3
  // route and so does not appear, though route_table lists it.
  const auto p2p = table.route_table_p2p();
  ASSERT_EQ(p2p.size(), 1u);
  EXPECT_EQ(p2p[0].first, kPeer);
  EXPECT_EQ(p2p[0].second, route(3, 1, 10));
}

TEST(RouteTable, NoNeedPunchTable) {
  struct Case {
    std::size_t wanted;
    Ipv4Addr ip;
    bool expected;
  } cases[] = {
      {2, kPeer, true},       {3, kPeer, false},
      {1, kPeer, true},       {2, kOtherPeer, false},  // unknown address
      {0, kOtherPeer, false},                          // unknown even when nothing is wanted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("wanted {} for {}", c.wanted, c.ip));
    // The wanted count is the table's third constructor argument, so each row needs its own table.
    RouteTable table(UseChannelType::All, true, c.wanted);
    ASSERT_TRUE(table.add_route(kPeer, route(1, 1, 10)));
    ASSERT_TRUE(table.add_route(kPeer, route(2, 1, 20)));
    // This relayed route must not count. With it the address has three routes but two direct ones,
    // which is why wanting 3 gives false.
    ASSERT_TRUE(table.add_route(kPeer, route(3, 2, 30)));
    EXPECT_EQ(table.no_need_punch(c.ip), c.expected);
  }
}

TEST(RouteTable, KeysDifferInEveryField) {
  const RouteKey base = key(1);
  RouteKey other_protocol = base;
  other_protocol.protocol = ConnectProtocol::TCP;
  RouteKey other_index = base;
  other_index.index = 2;
  RouteKey other_addr = base;
  other_addr.addr.set_port(4001);
  // Five keys go in and four remain: the three variants each differ from base in a single field,
  // and key(1) equals base and collapses into it.
  const std::unordered_set<RouteKey> keys{base, other_protocol, other_index, other_addr, key(1)};
  EXPECT_EQ(keys.size(), 4u);
  // The key leaves out metric and rt, so a route whose measurements change is still found under
  // the same key.
  EXPECT_EQ(route(1, 3, 77).route_key(), base);
  // Equal keys must hash alike, or an unordered container could store the same path twice.
  EXPECT_EQ(std::hash<RouteKey>{}(key(1)), std::hash<RouteKey>{}(base));
}

TEST(RouteTable, AddressHashIsFnv1aOverNetworkOrder) {
  // Reference values from an independent FNV-1a implementation over bytes 10.26.0.7 and 7.0.26.10.
  EXPECT_EQ(Fnv1aIpv4Hash{}(Ipv4Addr(10, 26, 0, 7)), 0xce5f95d28ff78308ull);
  // The same four bytes in reverse. A hash that read the address in the opposite byte order would
  // swap the two results, so the pair pins the order.
  EXPECT_EQ(Fnv1aIpv4Hash{}(Ipv4Addr(7, 0, 26, 10)), 0x6d1370669b0ff476ull);
}

TEST(RouteTable, DebugTextsListFieldsInOrder) {
  const Route r{ConnectProtocol::TCP, 17, *SocketAddr::parse("198.18.0.9:4000"), 2, 9999};
  EXPECT_EQ(fmt::format("{}", r),
            "Route { protocol: TCP, index: 17, addr: 198.18.0.9:4000, metric: 2, rt: 9999 }");
  // An IPv6 address prints in brackets, which keeps its own colons apart from the one before the
  // port.
  EXPECT_EQ(fmt::format("{}", RouteKey{ConnectProtocol::WSS, 3, *SocketAddr::parse("[::1]:80")}),
            "RouteKey { protocol: WSS, index: 3, addr: [::1]:80 }");
  EXPECT_EQ(fmt::format("{} {} {} {}", ConnectProtocol::UDP, ConnectProtocol::TCP,
                        ConnectProtocol::WS, ConnectProtocol::WSS),
            "UDP TCP WS WSS");
  EXPECT_EQ(
      fmt::format("{} {} {}", UseChannelType::Relay, UseChannelType::P2p, UseChannelType::All),
      "Relay P2p All");
}

}  // namespace
}  // namespace lyr::channel
