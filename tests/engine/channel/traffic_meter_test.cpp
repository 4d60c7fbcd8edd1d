#include "channel/traffic_meter.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "route_test_support.hpp"

namespace lyr::channel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::kOtherPeer;
using test::kPeer;
using test::ManualClock;
using History = std::vector<std::uint64_t>;

TEST(TrafficMeter, SlotsCloseOnlyWhenTrafficArrivesAfterASecond) {
  ManualClock clock;
  const auto meter = TrafficMeterMultiAddress::new_(100, clock.fn());
  EXPECT_FALSE(meter.address(kPeer));

  meter.add_traffic(kPeer, 100);
  clock.advance(milliseconds(500));
  meter.add_traffic(kPeer, 100);
  auto seen = meter.address(kPeer);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->current, 200u);
  EXPECT_EQ(seen->history, History{});

  clock.advance(milliseconds(700));  // 1.2 s after the first call
  meter.add_traffic(kPeer, 50);
  seen = meter.address(kPeer);
  EXPECT_EQ(seen->current, 0u);
  EXPECT_EQ(seen->history, History{250});
  EXPECT_EQ(seen->total, 250u);

  // A quiet stretch of five seconds closes a single slot, at the next traffic.
  clock.advance(seconds(5));
  meter.add_traffic(kPeer, 7);
  EXPECT_EQ(meter.address(kPeer)->history, (History{250, 7}));
}

TEST(TrafficMeter, HistoryKeepsTheNewestSlotsTable) {
  struct Case {
    std::size_t history_len;
    History expected;
  } cases[] = {
      {2, {2, 4}}, {3, {1, 2, 4}}, {5, {1, 2, 4}},
      {1, {4}},    {0, {}},  // no history at all, however long it runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.history_len);
    ManualClock clock;
    const auto meter = TrafficMeterMultiAddress::new_(c.history_len, clock.fn());
    // Opens the slot; each later call a second on closes one: three slots of 1, 2 and 4 bytes.
    meter.add_traffic(kPeer, 0);
    for (std::uint64_t bytes : {1u, 2u, 4u}) {
      clock.advance(seconds(1));
      meter.add_traffic(kPeer, bytes);
    }
    const auto seen = meter.address(kPeer);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->history, c.expected);
    EXPECT_EQ(seen->total, 7u);
    EXPECT_EQ(seen->current, 0u);
  }
}

TEST(TrafficMeter, TotalsPerAddressAndCopiesShareTheRecord) {
  const TrafficMeterMultiAddress meter;
  EXPECT_EQ(meter.history_len(), 100u);
  const TrafficMeterMultiAddress copy = meter;
  meter.add_traffic(kPeer, 1000);
  copy.add_traffic(kOtherPeer, 24);
  copy.add_traffic(kPeer, 1);
  EXPECT_EQ(meter.total(), 1025u);
  EXPECT_EQ(meter.address(kPeer)->total, 1001u);
  EXPECT_EQ(meter.address(kOtherPeer)->total, 24u);
  EXPECT_EQ(copy.total(), 1025u);

  // A separately made meter counts on its own.
  EXPECT_EQ(TrafficMeterMultiAddress().total(), 0u);
}

}  // namespace
}  // namespace lyr::channel
