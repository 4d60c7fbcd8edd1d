/*
 * Checks how the idle scan turns route read times and a hand-driven clock into one of three
 * answers: no routes, a sleep until the longest-silent route reaches the ten-second limit, or a
 * timed-out route with its peer address. The table stamps routes from the test's clock, so silence
 * grows only when a test advances it. The scan only reports: a timed-out route stays in the table
 * until the caller removes it, and a matching read-time update resets the silence.
 */
#include "channel/idle.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "route_test_support.hpp"

namespace lyr::channel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::key;
using test::kOtherPeer;
using test::kPeer;
using test::ManualClock;
using test::route;

class IdleTest : public ::testing::Test {
 protected:
  ManualClock clock;
  // Members initialize in declaration order: the table takes its time function from the clock and
  // the idle check takes the table, so this order must stay.
  std::shared_ptr<RouteTable> table =
      std::make_shared<RouteTable>(UseChannelType::All, false, 2, clock.fn());
  Idle idle{seconds(10), table};
};

TEST_F(IdleTest, EmptyTableHasNoRoutes) {
  EXPECT_TRUE(idle.next_idle().no_routes());
  ASSERT_TRUE(table->add_route(kPeer, route(1, 1, 10)));
  table->remove_route(kPeer, key(1));
  EXPECT_TRUE(idle.next_idle().no_routes());
}

TEST(Idle, SilenceAgainstTheLimitTable) {
  struct Case {
    Duration silence;
    bool timed_out;
    Duration sleep;  // when not timed out
  } cases[] = {
      {seconds(0), false, seconds(10)},
      {seconds(3), false, seconds(7)},
      {milliseconds(9999), false, milliseconds(1)},
      {seconds(10), true, {}},
      {seconds(25), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.silence).count());
    // Each row gets its own clock and table, so silence from one row does not add to the next.
    ManualClock clock;
    auto table = std::make_shared<RouteTable>(UseChannelType::All, false, 2, clock.fn());
    const Idle idle(seconds(10), table);
    ASSERT_TRUE(table->add_route(kPeer, route(1, 1, 10)));
    clock.advance(c.silence);
    const IdleCheck check = idle.next_idle();
    if (c.timed_out) {
      ASSERT_TRUE(check.timed_out());
      EXPECT_EQ(check.timed_out()->ip, kPeer);
      EXPECT_EQ(check.timed_out()->route, route(1, 1, 10));
    } else {
      ASSERT_TRUE(check.sleep_for());
      EXPECT_EQ(check.sleep_for()->duration, c.sleep);
    }
  }
}

TEST_F(IdleTest, SleepsUntilTheOldestRouteTimesOut) {
  ASSERT_TRUE(table->add_route(kPeer, route(1, 1, 10)));
  clock.advance(seconds(4));
  ASSERT_TRUE(table->add_route(kOtherPeer, route(2, 1, 10)));
  // A fresh second route must not hide the older one of the same peer: the sleep is 10 - 6 = 4 s.
  ASSERT_TRUE(table->add_route(kPeer, route(3, 1, 10)));
  clock.advance(seconds(2));
  // Silences: 6 s, 2 s and 2 s; the 6-second one decides.
  ASSERT_TRUE(idle.next_idle().sleep_for());
  EXPECT_EQ(idle.next_idle().sleep_for()->duration, seconds(4));
}

TEST_F(IdleTest, ReceiveRefreshesOnlyTheMatchingRoute) {
  ASSERT_TRUE(table->add_route(kPeer, route(1, 1, 10)));
  clock.advance(seconds(9));
  // Neither update may match: the first differs in protocol, the second names another peer.
  // Silence stays at 9 s, leaving 1 s.
  table->update_read_time(kPeer, RouteKey{ConnectProtocol::TCP, 1, key(1).addr});
  table->update_read_time(kOtherPeer, key(1));
  ASSERT_TRUE(idle.next_idle().sleep_for());
  EXPECT_EQ(idle.next_idle().sleep_for()->duration, seconds(1));

  table->update_read_time(kPeer, key(1));
  ASSERT_TRUE(idle.next_idle().sleep_for());
  EXPECT_EQ(idle.next_idle().sleep_for()->duration, seconds(10));
}

TEST_F(IdleTest, TimedOutRoutesComeOneByOneAsTheyAreRemoved) {
  ASSERT_TRUE(table->add_route(kPeer, route(1, 1, 10)));
  ASSERT_TRUE(table->add_route(kOtherPeer, route(2, 1, 10)));
  clock.advance(seconds(11));
  // This route shares its peer with a stale one, so removal by key must leave it in place. At the
  // end it has been silent for 1 s, hence the final sleep of 9 s.
  ASSERT_TRUE(table->add_route(kOtherPeer, route(3, 1, 10)));  // fresh
  clock.advance(seconds(1));

  auto first = idle.next_idle();
  ASSERT_TRUE(first.timed_out());
  // Reported again until the caller removes it.
  ASSERT_TRUE(idle.next_idle().timed_out());
  EXPECT_EQ(idle.next_idle().timed_out()->route, first.timed_out()->route);
  table->remove_route(first.timed_out()->ip, first.timed_out()->route.route_key());

  auto second = idle.next_idle();
  ASSERT_TRUE(second.timed_out());
  EXPECT_NE(second.timed_out()->route, first.timed_out()->route);
  // Between them the two reports name both stale routes with their own addresses.
  const bool in_order = first.timed_out()->ip == kPeer && second.timed_out()->ip == kOtherPeer &&
                        first.timed_out()->route == route(1, 1, 10) &&
                        second.timed_out()->route == route(2, 1, 10);
  // Either order passes, but each address must come with its own route.
  const bool reversed = first.timed_out()->ip == kOtherPeer && second.timed_out()->ip == kPeer &&
                        first.timed_out()->route == route(2, 1, 10) &&
                        second.timed_out()->route == route(1, 1, 10);
  EXPECT_TRUE(in_order || reversed);
  table->remove_route(second.timed_out()->ip, second.timed_out()->route.route_key());

  ASSERT_TRUE(idle.next_idle().sleep_for());
  EXPECT_EQ(idle.next_idle().sleep_for()->duration, seconds(9));
}

TEST(Idle, ReceiveTimeAfterTheScanInstantCountsAsNoSilence) {
  // A receive stored between reading the clock and scanning must not stretch the sleep past the
  // limit.
  ManualClock clock;
  auto table = std::make_shared<RouteTable>(UseChannelType::All, false, 2, clock.fn());
  const Idle idle(seconds(10), table);
  ASSERT_TRUE(table->add_route(kPeer, route(1, 1, 10)));
  // Turning the clock back puts the read time 2 s ahead of now. Unclamped, the sleep would be 10 +
  // 2 = 12 s.
  clock.advance(-seconds(2));
  ASSERT_TRUE(idle.next_idle().sleep_for());
  EXPECT_EQ(idle.next_idle().sleep_for()->duration, seconds(10));
}

}  // namespace
}  // namespace lyr::channel
