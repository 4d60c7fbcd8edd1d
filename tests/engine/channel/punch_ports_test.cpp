/*
 * Checks the port choice and address filtering behind a punch job as plain functions, with no
 * socket or wire. The port tests follow a guess from the shuffled list and the budget to the
 * window around a known port, then to the walk that resumes from a stored position. The peer tests
 * run a description through clean_peer_info, which edits it in place. Each random generator has a
 * fixed seed, so a failure repeats on the next run.
 */
#include "channel/punch_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "channel/punch_peer.hpp"

namespace lyr::channel {
namespace {

TEST(PunchPorts, PortListHoldsEveryPortOnceInRandomOrder) {
  std::mt19937_64 rng_a(1), rng_b(2);
  const auto a = shuffled_port_list(rng_a);
  const auto b = shuffled_port_list(rng_b);
  ASSERT_EQ(a.size(), 65535u);
  auto sorted = a;
  std::sort(sorted.begin(), sorted.end());
  // With the size fixed at 65535, sorted[i] == i + 1 proves the list is exactly 1 to 65535: a port
  // 0, a gap or a duplicate would shift some entry.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i + 1);
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));
}

TEST(PunchPorts, GuessBudgetShrinksWithTheJobCount) {
  struct Case {
    std::uint32_t drawn;
    std::uint64_t count;
    std::uint32_t want;
  };
  const Case cases[] = {
      {600, 0, 600},
      {799, 1, 799},
      {700, 2, 700},  // the first three jobs keep the draw
      {700, 3, 466},  // ⌊1400 ÷ 3⌋
      {700, 20, 70},
      {799, 26, 61},  // still above the floor
      {700, 100, 60},
      {600, 21, 60},                 // raised to 60
      {799, ~std::uint64_t{0}, 60},  // no overflow with a huge count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(symmetric_guess_budget(c.drawn, c.count), c.want)
        << "drawn " << c.drawn << " count " << c.count;
  }
  // Counts 0 to 2 leave the draw unreduced, so the extremes seen are those of the draw itself: 600
  // and 799, both inclusive. With 200 possible values, 5000 rounds make missing either end very
  // unlikely.
  std::mt19937_64 rng(3);
  std::uint32_t lo = 1000, hi = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t v = draw_symmetric_guess_budget(rng, static_cast<std::uint64_t>(i % 3));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_EQ(lo, 600u);
  EXPECT_EQ(hi, 799u);
}

// Both window ends are inclusive and are clamped to 1 and 65535: port 65530 with range 10 would
// reach 65540 and is cut to 65535. A range of 180 or more gives no window at all, which differs
// from the empty window {1, 0}.
TEST(PunchPorts, WindowAroundTheFirstPublicPort) {
  struct Case {
    std::uint16_t port;
    std::uint16_t range;
    std::optional<PortWindow> want;
  };
  const Case cases[] = {
      {40000, 10, PortWindow{39990, 40010}},
      {30, 100, PortWindow{1, 130}},   // below port 1: starts at 1
      {100, 100, PortWindow{1, 200}},  // exactly 0: starts at 1
      {65530, 10, PortWindow{65520, 65535}},
      {40000, 179, PortWindow{39821, 40179}},
      {40000, 180, std::nullopt},  // a wide spread: the walk alone
      {40000, 200, std::nullopt},
      {5, 0, PortWindow{5, 5}},
      {0, 0, PortWindow{1, 0}},  // no port known and no spread: nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(symmetric_window(c.port, c.range), c.want) << c.port << "/" << c.range;
  }
  EXPECT_EQ((PortWindow{1, 0}).size(), 0u);
}

TEST(PunchPorts, WindowPortsAreDistinctAndAtMostSixty) {
  std::mt19937_64 rng(4);
  // Dereferencing is fine here because range 10 is below 180. The window holds 2 × 10 + 1 = 21
  // ports, under the cap of 60, so each one must come back, in shuffled order.
  const auto narrow = window_ports(*symmetric_window(40000, 10), rng);
  EXPECT_EQ(narrow.size(), 21u);
  EXPECT_EQ(std::set<std::uint16_t>(narrow.begin(), narrow.end()).size(), 21u);
  EXPECT_EQ(*std::min_element(narrow.begin(), narrow.end()), 39990);
  EXPECT_EQ(*std::max_element(narrow.begin(), narrow.end()), 40010);
  EXPECT_FALSE(std::is_sorted(narrow.begin(), narrow.end()));

  // This window spans 1 to 130, so 60 of its 130 ports are picked; the set would come out smaller
  // if one were picked twice.
  const auto wide = window_ports(*symmetric_window(30, 100), rng);
  EXPECT_EQ(wide.size(), 60u);
  EXPECT_EQ(std::set<std::uint16_t>(wide.begin(), wide.end()).size(), 60u);
  for (const auto p : wide) EXPECT_TRUE(p >= 1 && p <= 130) << p;
  EXPECT_TRUE(window_ports(PortWindow{1, 0}, rng).empty());
}

// A slice is half-open over list indexes, not port numbers: {65534, 65535} walks one entry, the
// last. Start 65000 with budget 700 would end at 65700 and is cut to the list size.
TEST(PunchPorts, WalkCoversTheListAndWrapsAtItsEnd) {
  struct Case {
    std::size_t start;
    std::uint32_t budget;
    WalkSlice slice;
  };
  const Case cases[] = {
      {0, 700, {0, 700}},
      {699, 700, {699, 1399}},
      {65000, 700, {65000, 65535}},  // stops at the last port
      {65534, 60, {65534, 65535}},
      {70000, 60, {65535, 65535}},  // a stale position beyond the list walks nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(global_walk_slice(c.start, c.budget), c.slice) << c.start;
  }
  EXPECT_EQ(next_walk_position(0, 699), 699u);
  // 64835 + 699 = 65534 is still a valid index, so it is kept; only a sum that reaches the size,
  // 65535, goes back to 0.
  EXPECT_EQ(next_walk_position(64835, 699), 65534u);
  EXPECT_EQ(next_walk_position(65000, 535), 0u) << "the end of the list starts over";
  EXPECT_EQ(next_walk_position(65535, 0), 0u);
}

TEST(PunchPeer, KeepsOnlyGlobalAddressesOutsideTheOwnNetwork) {
  const Ipv4Addr own_network(1, 2, 3, 0), own_mask(255, 255, 255, 0);
  struct Case {
    Ipv4Addr ip;
    bool kept;
  };
  const Case cases[] = {
      {Ipv4Addr(10, 0, 0, 5), false},        {Ipv4Addr(203, 0, 113, 9), false},
      {Ipv4Addr(100, 64, 0, 1), false},      {Ipv4Addr(198, 18, 0, 1), false},
      {Ipv4Addr(198, 19, 255, 1), false},    {Ipv4Addr(192, 0, 0, 8), false},
      {Ipv4Addr(192, 0, 0, 9), true},        {Ipv4Addr(192, 0, 0, 10), true},
      {Ipv4Addr(169, 254, 1, 1), false},     {Ipv4Addr(240, 0, 0, 1), false},
      {Ipv4Addr(255, 255, 255, 255), false}, {Ipv4Addr(0, 0, 0, 0), false},
      {Ipv4Addr(172, 31, 1, 1), false},      {Ipv4Addr(172, 32, 1, 1), true},
      {Ipv4Addr(1, 2, 3, 9), false},  // global, but inside our virtual network
      {Ipv4Addr(1, 2, 4, 9), true},
  };
  for (const Case& c : cases) {
    nat::NatInfo info;
    info.public_ips = {c.ip};
    clean_peer_info(info, own_network, own_mask);
    EXPECT_EQ(info.public_ips.size(), c.kept ? 1u : 0u) << c.ip.to_string();
  }
}

TEST(PunchPeer, DropsUnlearnedPortsAndALanAddressInsideTheOwnNetwork) {
  nat::NatInfo info;
  info.public_ips = {Ipv4Addr(1, 2, 4, 9), Ipv4Addr(10, 0, 0, 5), Ipv4Addr(1, 2, 4, 10)};
  info.public_ports = {0, 5000, 0, 5002};
  info.udp_ports = {7000, 0};
  info.local_ipv4 = Ipv4Addr(1, 2, 3, 7);
  clean_peer_info(info, Ipv4Addr(1, 2, 3, 0), Ipv4Addr(255, 255, 255, 0));
  // Removal keeps the order of the remaining entries, which matters because the window is built
  // around the first public port.
  EXPECT_EQ(info.public_ips, (std::vector<Ipv4Addr>{Ipv4Addr(1, 2, 4, 9), Ipv4Addr(1, 2, 4, 10)}));
  EXPECT_EQ(info.public_ports, (std::vector<std::uint16_t>{5000, 5002}));
  EXPECT_EQ(info.udp_ports, (std::vector<std::uint16_t>{7000}));
  EXPECT_FALSE(info.local_ipv4.has_value());

  // The LAN address is tested only against the own network, so a private address passes here
  // although it would be dropped from public_ips.
  info.local_ipv4 = Ipv4Addr(192, 168, 1, 5);  // a LAN address outside the overlay stays
  clean_peer_info(info, Ipv4Addr(1, 2, 3, 0), Ipv4Addr(255, 255, 255, 0));
  EXPECT_EQ(info.local_ipv4, Ipv4Addr(192, 168, 1, 5));
}

}  // namespace
}  // namespace lyr::channel
