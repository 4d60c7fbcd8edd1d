// The speed test over stand-in steps: completion order, duplicates, failed loads, the counts,
// and the bound on how many servers are measured at once.

#include "ping/speed_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vek::speed_test {
namespace {

using namespace std::chrono_literals;

PingResponse answer(std::optional<std::uint32_t> ms, std::optional<std::string> error = {},
                    bool timeout = false) {
  return {ms.has_value(), ms, std::move(error), timeout};
}

// "gone" fails at its load and never pings, so it finishes first. The others follow by their
// delays: both "2" at 80 ms, "4" at 200, "3" at 350 and "1" at 500.
TEST(SpeedTest, ResultsComeInCompletionOrderWithTheirCounts) {
  // Server -> (how long its ping takes, what it answers).
  const std::map<std::string, std::pair<std::chrono::milliseconds, PingResponse>> servers = {
      {"10.0.0.1", {500ms, answer(40)}},
      {"10.0.0.2", {80ms, answer(12)}},
      {"10.0.0.3", {350ms, answer(std::nullopt, "timeout", true)}},
      {"10.0.0.4", {200ms, PingResponse{true, std::nullopt, "latency unavailable", false}}},
  };
  // The repeated "2" must be measured twice and give two items. "gone" has no entry in the map, so
  // a ping for it would make servers.at throw.
  const std::vector<std::string> ids = {"1", "2", "3", "2", "gone", "4"};
  // Every address is loaded before any ping starts its clock, so a thread that starts late on a
  // busy machine cannot reorder the finishes (bounded, so a broken barrier cannot hang).
  std::mutex mutex;
  std::condition_variable all_loaded;
  // Guarded by the mutex. It is raised before the check for "gone", so the failing load counts too
  // and the barrier can reach six.
  std::size_t loads = 0;
  const AddressLoader load = [&](const std::string& id) -> lyr::Result<std::string> {
    {
      std::lock_guard lock(mutex);
      ++loads;
    }
    all_loaded.notify_all();
    // The item is expected to carry only the added context, not the inner message.
    if (id == "gone") return lyr::Error("no such server").context("服务器不存在");
    return "10.0.0." + id;
  };
  const Pinger ping = [&](const std::string& host) {
    {
      std::unique_lock lock(mutex);
      // Gives up after ten seconds. The pings hold their places while they wait here, so the
      // default bound must still let every load begin.
      all_loaded.wait_for(lock, 10s, [&] { return loads == ids.size(); });
    }
    const auto& [delay, response] = servers.at(host);
    std::this_thread::sleep_for(delay);
    return response;
  };
  const auto response = run_speed_test(ids, load, ping);
  ASSERT_TRUE(response.success);
  std::vector<std::string> order;
  for (const auto& item : response.results) order.push_back(item.server_id);
  EXPECT_EQ(order, (std::vector<std::string>{"gone", "2", "2", "4", "3", "1"}));
  EXPECT_EQ(response.results[0], (SpeedTestItem{"gone", std::nullopt, "服务器不存在", false}));
  EXPECT_EQ(response.results[1], (SpeedTestItem{"2", 12u, std::nullopt, false}));
  EXPECT_EQ(response.results[4], (SpeedTestItem{"3", std::nullopt, "timeout", true}));
  EXPECT_EQ(response.total_servers, 6u);
  // Both "2" and "1" have a latency. "3" is the one time-out, and "gone" and "4" are the failures:
  // a success without a latency counts as failed here. 3 + 1 + 2 makes the six in total.
  EXPECT_EQ(response.success_count, 3u);
  EXPECT_EQ(response.timeout_count, 1u);
  EXPECT_EQ(response.fail_count, 2u);
}

// No step may be called, and the response must equal the one built from an empty list of results.
TEST(SpeedTest, AnEmptyListMeasuresNothing) {
  std::atomic<int> calls{0};
  const auto response = run_speed_test(
      {},
      [&](const std::string&) -> lyr::Result<std::string> {
        ++calls;
        return std::string("x");
      },
      [](const std::string&) { return answer(1); });
  EXPECT_EQ(response, SpeedTestResponse::from_results({}));
  EXPECT_EQ(calls, 0);
}

TEST(SpeedTest, TwoHundredServersNeverRunMoreThanTheBoundAtOnce) {
  std::atomic<int> active{0}, most{0};
  const Pinger ping = [&](const std::string&) {
    const int now = ++active;
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
    // once this thread has stored its count or another has stored one at least as high.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Keeps each ping active long enough for others to overlap with it; otherwise the maximum
    // could stay at 1.
    std::this_thread::sleep_for(5ms);
    --active;
    return answer(1);
  };
  const std::vector<std::string> ids(200, "s");
  const auto response = run_speed_test(
      ids, [](const std::string& id) -> lyr::Result<std::string> { return id; }, ping, 8);
  EXPECT_EQ(response.total_servers, 200u);
  EXPECT_EQ(response.success_count, 200u);
  EXPECT_LE(most.load(), 8);
  EXPECT_GT(most.load(), 1);  // still measured side by side
}

// The exception must not leave run_speed_test; its text becomes the error of that server's item.
TEST(SpeedTest, AStepThatThrowsBecomesAFailedItem) {
  const auto response = run_speed_test(
      {"a"}, [](const std::string&) -> lyr::Result<std::string> { return std::string("h"); },
      [](const std::string&) -> PingResponse { throw std::runtime_error("boom"); });
  ASSERT_EQ(response.results.size(), 1u);
  EXPECT_EQ(response.results[0].error, "boom");
  EXPECT_EQ(response.fail_count, 1u);
}

}  // namespace
}  // namespace vek::speed_test
