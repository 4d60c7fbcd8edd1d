// Receive threads, senders and the idle scan share the table while routes come and go; run under
// ThreadSanitizer this shows the locking and the atomic receive times are sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "channel/idle.hpp"
#include "channel/route_table.hpp"
#include "channel/traffic_meter.hpp"
#include "route_test_support.hpp"

namespace lyr::channel {
namespace {

using test::key;
using test::route;

constexpr int kAddresses = 4;
constexpr int kKeys = 6;

Ipv4Addr peer(int n) {
  return Ipv4Addr(172, 23, 1, static_cast<std::uint8_t>(n));
}

TEST(RouteConcurrency, ReadersAndReceiveTimesWhileRoutesChange) {
  auto table = std::make_shared<RouteTable>(UseChannelType::All, false, 2);
  const Idle idle(std::chrono::seconds(10), table);
  std::atomic<bool> writer_done{false};
  std::atomic<std::uint64_t> found{0};

  std::thread writer([&] {
    for (int round = 0; round < 2000; ++round) {
      const int a = round % kAddresses;
      const std::size_t k = static_cast<std::size_t>(round % kKeys) + 1;
      const auto metric = static_cast<std::uint8_t>(1 + round % 3);
      if (round % 5 == 4) {
        table->remove_route(peer(a), key(k));
      } else if (round % 2 == 0) {
        table->add_route(peer(a), route(k, metric, round % 7 == 0 ? 9999 : round % 50));
      } else {
        table->add_route_if_absent(peer(a), route(k, metric, 9999));
      }
    }
    writer_done = true;
  });

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::size_t attempt = 0;
      // Bounded: runs while the writer works, and at least a fixed number of rounds.
      for (int i = 0; i < 200000 && (i < 2000 || !writer_done); ++i) {
        const Ipv4Addr ip = peer((i + t) % kAddresses);
        table->update_read_time(ip, key(static_cast<std::size_t>(i % kKeys) + 1));
        if (table->try_route_by_id(attempt++, ip)) ++found;
        if (auto r = table->get_route_by_id(attempt, ip); r.ok()) {
          EXPECT_NE(r->rt, Route::kUnmeasuredRt);
        }
        (void)table->route_one(ip);
        (void)table->no_need_punch(ip);
        if (i % 64 == 0) (void)table->route_table_p2p();
      }
    });
  }
  std::thread scanner([&] {
    for (int i = 0; i < 200000 && (i < 500 || !writer_done); ++i) {
      const IdleCheck check = idle.next_idle();
      EXPECT_FALSE(check.timed_out());  // nothing is ten seconds old in this test
    }
  });

  writer.join();
  for (auto& r : readers) r.join();
  scanner.join();

  // The invariants still hold: no empty list, no key twice in one list.
  for (const auto& [ip, routes] : table->route_table()) {
    EXPECT_FALSE(routes.empty()) << fmt::format("{}", ip);
    std::set<std::size_t> indexes;
    for (const Route& r : routes) EXPECT_TRUE(indexes.insert(r.index).second);
  }
  // How many concurrent lookups hit depends on scheduling; the final table is the writer's
  // alone, and lookups in it must find its measured routes.
  std::size_t measured = 0;
  for (const auto& [ip, routes] : table->route_table()) {
    for (const Route& r : routes) measured += r.rt != Route::kUnmeasuredRt;
    if (std::any_of(routes.begin(), routes.end(),
                    [](const Route& r) { return r.rt != Route::kUnmeasuredRt; })) {
      EXPECT_TRUE(table->try_route_by_id(0, ip).has_value() ||
                  table->try_route_by_id(1, ip).has_value());
    }
  }
  EXPECT_GT(measured, 0u);
  (void)found.load();
}

TEST(RouteConcurrency, MeterCountsEveryByteFromManyThreads) {
  const TrafficMeterMultiAddress meter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([meter, t] {  // each thread holds its own copy of the handle
      for (int i = 0; i < 20000; ++i) meter.add_traffic(peer((i + t) % kAddresses), 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(meter.total(), 4u * 20000u * 3u);
  std::uint64_t sum = 0;
  for (int a = 0; a < kAddresses; ++a) sum += meter.address(peer(a))->total;
  EXPECT_EQ(sum, meter.total());
}

}  // namespace
}  // namespace lyr::channel
