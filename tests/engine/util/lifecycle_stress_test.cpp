// Many threads end one engine at once: stop, stop_all, plain drops, waits, scheduling from any
// thread and from the scheduler itself, and registrations racing the last drop.

#include <array>

#include "lifecycle_fixture.hpp"

namespace lyr::test {
namespace {

TEST(LifecycleStress, ThreadsRaceStopStopAllAndDrop) {
  constexpr int kRounds = 30;
  constexpr std::size_t kThreads = 8;
  constexpr int kLate = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LogCapture logs;
    std::atomic<int> hook_runs{0};
    std::array<std::atomic<int>, kThreads> listener_runs{};
    std::atomic<int> late_registered{0}, late_runs{0}, late_after_hook{0};
    auto manager = StopManager::new_([&] { hook_runs.fetch_add(1); });
    auto scheduler = must(Scheduler::new_(manager));

    std::vector<Worker> workers;
    for (std::size_t i = 0; i < kThreads; ++i) {
      workers.push_back(must(manager.add_listener("w" + std::to_string(i),
                                                  [&, i] { listener_runs[i].fetch_add(1); })));
    }

    // The threads spin on this until all of them exist, so their actions overlap instead of
    // following thread start-up.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i, worker = std::move(workers[i])]() mutable {
        while (!go) std::this_thread::yield();
        // Eight threads over four actions give two threads to each: 0 and 4 stop, 1 and 5
        // stop_all, 2 and 6 schedule, 3 and 7 wait briefly and then drop.
        switch (i % 4) {
          case 0:
            manager.stop();
            break;
          case 1:
            std::move(worker).stop_all();
            break;
          case 2:
            // Results are ignored because another thread may already have stopped the manager.
            // Task k == 3 stops from the scheduler thread, and the nested timeout sends from there
            // too.
            for (int k = 0; k < 8; ++k) {
              scheduler.timeout(0ms, [&, k](Scheduler& s) {
                s.timeout(0ms, [](Scheduler&) {});
                if (k == 3) manager.stop();
              });
            }
            break;
          default:
            manager.wait_timeout(1ms);
            break;
        }
      });  // the Worker goes with the thread's function
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < kLate; ++k) {
        auto late =
            manager.add_listener("late" + std::to_string(k), [&] { late_runs.fetch_add(1); });
        // Refusal is normal once the engine has stopped. An accepted Worker drops at the end of
        // the iteration, so its listener runs once, through a stop or through that drop, and
        // late_runs must match late_registered.
        if (!late) continue;
        late_registered.fetch_add(1);
        // A live Worker keeps the engine from finishing.
        if (hook_runs != 0) late_after_hook.fetch_add(1);
      }
    });

    go = true;
    for (auto& th : threads) th.join();
    ASSERT_TRUE(manager.wait_timeout(kPatience));
    // wait_timeout can return before the hook has run, so the scheduler's stop line is awaited as
    // well before the counters are read.
    ASSERT_TRUE(
        eventually([&] { return logs.contains("info lyr::util::notify: stop Scheduler"); }));

    EXPECT_EQ(hook_runs, 1);
    for (const auto& runs : listener_runs) EXPECT_EQ(runs, 1);
    EXPECT_EQ(late_runs, late_registered);
    EXPECT_EQ(late_after_hook, 0);
    EXPECT_EQ(manager.worker_count(), 0u);
    EXPECT_FALSE(scheduler.timeout(0ms, [](Scheduler&) {}));
    EXPECT_FALSE(manager.add_listener("after", [] {}).ok());
  }
}

}  // namespace
}  // namespace lyr::test
