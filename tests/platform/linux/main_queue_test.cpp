// Replies and events reach the main thread in the order they were posted, from many threads.
#include "main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vek::linux_shell {
namespace {

TEST(MainQueue, RunsEverythingOnTheLoopThreadInPostingOrder) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto queue = std::make_shared<MainQueue>();
  const auto main_thread = std::this_thread::get_id();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // One list for each posting thread, because only the order within a thread is fixed; how the
  // threads interleave is not. The lists and the counter go without a lock, since the callbacks
  // are meant to run on the loop's thread alone.
  std::vector<std::vector<int>> seen(kThreads);
  int done = 0;
  bool off_thread = false;

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue->post([&, t, i] {
          if (std::this_thread::get_id() != main_thread) off_thread = true;
          seen[static_cast<std::size_t>(t)].push_back(i);
          // The last of the 4 * 2000 = 8000 callbacks ends the loop; a lost one would leave it
          // running.
          if (++done == kThreads * kEach) g_main_loop_quit(loop);
        });
      }
    });
  }
  g_main_loop_run(loop);
  for (auto& p : posters) p.join();
  EXPECT_FALSE(off_thread);
  for (const auto& per_thread : seen) {
    ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(per_thread[static_cast<std::size_t>(i)], i);
  }

  // After close() nothing more runs.
  bool ran = false;
  queue->close();
  queue->post([&] { ran = true; });
  // Runs whatever is still pending without blocking, so a callback accepted after close() would
  // have its chance to show.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
  g_main_loop_unref(loop);
}

}  // namespace
}  // namespace vek::linux_shell
