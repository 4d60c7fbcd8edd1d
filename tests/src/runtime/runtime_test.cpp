/*
 * Drives a runtime that runs short tasks on workers, blocking jobs on a pool of their own and
 * repeating tasks on a period. Blocking jobs hand back a handle whose join gives the job's value
 * or a failure, while plain tasks and detached jobs can report an exception only through the log.
 * Work finishes on other threads, so the tests poll for its effects under a time limit. The last
 * test covers shutdown: running jobs end, queued ones are cancelled, and the threads are gone
 * afterwards.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/log_capture.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;

// Linux lists one entry per live thread of the process in this directory.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Polls every millisecond until the condition holds. The condition is tested before the deadline,
// so it is checked at least once even if the limit has already passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Runtime, SpawnedTasksRunAndAThrowingTaskIsLoggedAndDropped) {
  // Declared before the runtime and so destroyed after it, while the runtime's threads may still
  // log.
  lyr::test::LogCapture logs;
  Runtime runtime;
  std::atomic<int> ran{0};
  runtime.spawn([] { throw std::runtime_error("boom in task"); });
  // These come after the throwing task, so all ten running shows that the exception did not stop
  // the workers.
  for (int i = 0; i < 10; ++i) runtime.spawn([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran.load() == 10; }));
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("vek_desk_client_lib::runtime: task failed: boom in task"); }));
}

TEST(Runtime, BlockingJobsGiveTheirValueOrAJoinFailure) {
  lyr::test::LogCapture logs;
  Runtime runtime;
  auto value = runtime.spawn_blocking([] { return 42; }).join();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);

  // A job's own Result is its value, not a join failure.
  auto inner =
      runtime.spawn_blocking([] { return lyr::Result<int>(lyr::Error("job said no")); }).join();
  ASSERT_TRUE(inner.ok());
  ASSERT_FALSE(inner->ok());
  EXPECT_EQ(inner->error().message(), "job said no");

  // An exception does become a join failure, with its text behind a fixed prefix.
  auto thrown = runtime.spawn_blocking([]() -> int { throw std::logic_error("bad job"); }).join();
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "blocking job failed: bad job");

  std::atomic<bool> done{false};
  EXPECT_TRUE(runtime.spawn_blocking([&] { done = true; }).join().ok());
  EXPECT_TRUE(done.load());
}

// The outer job holds the only pool thread while it waits for the nested one. If the nested job
// were merely queued, neither could ever finish.
TEST(Runtime, ANestedBlockingJobRunsEvenWhenEveryPoolThreadWaits) {
  Runtime runtime(Runtime::Options{.workers = 1, .blocking_threads = 1});
  auto outer = runtime.spawn_blocking([&runtime] {
    auto nested = runtime.spawn_blocking([] { return 7; }).join();
    return nested.ok() ? *nested : -1;
  });
  auto result = outer.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 7);
}

// Detached jobs must not run in place as a joined one may. The starter sets its flag after handing
// the job over, so the job sees 1 only if it ran later; -1 means it has not run yet.
TEST(Runtime, ADetachedJobStartedFromAPoolThreadRunsAfterItsStarterReturns) {
  lyr::test::LogCapture logs;
  Runtime runtime(Runtime::Options{.workers = 1, .blocking_threads = 1});
  std::atomic<bool> starter_done{false};
  std::atomic<int> seen_by_job{-1};
  auto starter = runtime.spawn_blocking([&] {
    runtime.spawn_blocking_detached([&] { seen_by_job = starter_done.load() ? 1 : 0; });
    runtime.spawn_blocking_detached([] { throw std::runtime_error("detached boom"); });
    starter_done = true;
  });
  ASSERT_TRUE(starter.join().ok());
  ASSERT_TRUE(eventually([&] { return seen_by_job.load() != -1; }));
  EXPECT_EQ(seen_by_job.load(), 1) << "the detached job ran in place, before its starter ended";
  EXPECT_TRUE(
      eventually([&] { return logs.contains("detached blocking job failed: detached boom"); }));
}

// Four steps have three periods between them, at about 0, 20, 40 and 60 ms, hence the lower bound
// of 60 ms. The fourth step returns false and ends the task.
TEST(Runtime, RepeatingTaskRunsAtOnceThenEveryPeriodUntilItAsksToEnd) {
  Runtime runtime;
  std::atomic<int> steps{0};
  const auto started = std::chrono::steady_clock::now();
  auto task = runtime.spawn_repeating(20ms, [&] { return ++steps < 4; });
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_EQ(steps.load(), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
}

TEST(Runtime, AbortEndsAWaitingTaskAtOnceAndReleasesWhatItHolds) {
  Runtime runtime;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<int> steps{0};
  // The closure takes over the only owning pointer, so watch expires just when the runtime has
  // destroyed the closure. With a period of one hour, an end within a second can only come from
  // the abort.
  auto task = runtime.spawn_repeating(1h, [held = std::move(held), &steps] {
    ++steps;
    return true;
  });
  ASSERT_TRUE(eventually([&] { return steps.load() == 1; }));
  EXPECT_FALSE(task.finished());
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.finished(); }, 1s));
  // Polled on its own, since the closure may be released slightly after the task reports that it
  // is finished.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, 1s));
  EXPECT_EQ(steps.load(), 1);
}

TEST(Runtime, AThrowingStepEndsItsTaskOnly) {
  lyr::test::LogCapture logs;
  Runtime runtime;
  auto task = runtime.spawn_repeating(1ms, []() -> bool { throw std::runtime_error("step"); });
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("repeating task failed: step"); }));
  // A new task still runs, so the exception cost only the task that threw it.
  std::atomic<bool> ran{false};
  runtime.spawn([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(Runtime, ShutdownJoinsEveryThreadAndCancelsQueuedJobs) {
  // ThreadSanitizer starts a thread of its own with the process's first thread: count after it.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  // With a single blocking thread the second job has to queue behind the first.
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.workers = 2, .blocking_threads = 1});
  std::latch release(1);
  std::atomic<bool> first_started{false};
  auto first = runtime->spawn_blocking([&] {
    first_started = true;
    release.wait();
    return 1;
  });
  auto queued = runtime->spawn_blocking([] { return 2; });
  auto repeating = runtime->spawn_repeating(1h, [] { return true; });
  // The first job must be running before the shutdown starts, or it could be cancelled along with
  // the queued one.
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));

  // Shutdown waits for the running job, which waits for the latch. It needs a thread of its own so
  // that this one can open the latch.
  std::thread stopper([&] { runtime->shutdown(); });
  // Gives shutdown time to cancel the queue before the first job ends and frees the pool thread
  // for the second.
  std::this_thread::sleep_for(20ms);
  release.count_down();
  stopper.join();

  // The running job finished; the queued one never ran and says so.
  auto first_result = first.join();
  ASSERT_TRUE(first_result.ok());
  EXPECT_EQ(*first_result, 1);
  auto queued_result = queued.join();
  ASSERT_FALSE(queued_result.ok());
  EXPECT_EQ(queued_result.error().message(), "blocking job was cancelled before it ran");
  EXPECT_EQ(thread_count(), before);

  // Work given after shutdown is dropped, never run.
  auto late = runtime->spawn_blocking([] { return 3; }).join();
  EXPECT_FALSE(late.ok());
  runtime.reset();
  // The task's handle must still answer after the runtime itself is destroyed.
  EXPECT_TRUE(repeating.finished());
}

}  // namespace
}  // namespace vek
