// Lifecycle of the engine's threads: the stop manager with its Workers and final hook, and the
// scheduler thread that registers with it. One table of cases; each runs on a fresh manager.

#include <future>
#include <memory>
#include <stdexcept>

#include "lifecycle_fixture.hpp"
#include "util/thread_name.hpp"

namespace lyr {

// Reaches the state where the scheduler thread has dropped its receiving side but not yet set
// the stopped flag.
struct SchedulerTestAccess {
  static void close_queue(const Scheduler& scheduler) { scheduler.close_queue(); }
};

namespace test {
namespace {

using Strings = std::vector<std::string>;

Strings listeners(std::initializer_list<const char*> names) {
  Strings out;
  for (const char* n : names) out.push_back(std::string("listener ") + n);
  return out;
}

// --- stop manager ---------------------------------------------------------------------------

void registration_errors(Lifecycle& t) {
  // Held to the end of the case, which is why the hook count is still 0 below: stop() runs the
  // listeners, but it takes the drop of the last Worker to run the hook.
  auto first = t.add("main_udp");

  auto empty = t.manager.add_listener("", t.listener("empty"));
  EXPECT_EQ(error_text(empty), "name cannot be empty");
  auto twice = t.manager.add_listener("main_udp", t.listener("main_udp again"));
  EXPECT_EQ(error_text(twice), "stop add_listener \"main_udp\" name already exists");
  EXPECT_EQ(t.manager.worker_count(), 1u);

  t.manager.stop();
  auto late = t.manager.add_listener("late", t.listener("late"));
  EXPECT_EQ(error_text(late), "stopped");
  EXPECT_EQ(t.manager.worker_count(), 1u);
  // Refused listeners never run; the first registration stayed and ran once.
  EXPECT_EQ(t.events.all(), listeners({"main_udp"}));
  EXPECT_EQ(t.hook_runs, 0);
}

void stop_from_another_thread_runs_each_listener_once_in_order(Lifecycle& t) {
  auto a = t.add("a");
  auto b = t.add("b");
  auto c = t.add("c");
  std::thread([&] { t.manager.stop(); }).join();
  // The joined thread has finished its stop, so this second one finds every listener already run
  // and must add nothing to the list.
  t.manager.stop();
  EXPECT_EQ(t.events.all(), listeners({"a", "b", "c"}));
  EXPECT_EQ(t.manager.worker_count(), 3u);
  EXPECT_EQ(t.hook_runs, 0);
}

void dropping_a_worker_before_stop_runs_only_its_listener(Lifecycle& t) {
  auto a = t.add("a");
  std::optional<Worker> b = t.add("b");
  auto c = t.add("c");
  b.reset();
  EXPECT_EQ(t.events.all(), listeners({"b"}));
  EXPECT_TRUE(t.logs.contains("info lyr::util::notify: stop b"));
  EXPECT_EQ(t.manager.worker_count(), 2u);
  EXPECT_FALSE(t.manager.wait_timeout(0ms));
  t.manager.stop();
  // b already ran at its drop, so the stop adds only a and c, in registration order.
  EXPECT_EQ(t.events.all(), listeners({"b", "a", "c"}));
  EXPECT_EQ(t.hook_runs, 0);
}

void last_of_three_workers_runs_the_hook_once(Lifecycle& t) {
  std::optional<Worker> a = t.add("a");
  Worker b = t.add("b");
  std::optional<Worker> c = t.add("c");
  // stop_all consumes b: it stops the manager, which runs all three listeners, and gives up b's
  // own place, so the count goes from 3 to 2.
  std::thread([&] { std::move(b).stop_all(); }).join();
  EXPECT_EQ(t.events.all(), listeners({"a", "b", "c"}));
  EXPECT_EQ(t.manager.worker_count(), 2u);
  a.reset();
  EXPECT_EQ(t.hook_runs, 0);
  EXPECT_FALSE(t.manager.wait_timeout(0ms));
  // c is the last Worker, so its drop runs the hook before reset() returns, which is why the count
  // can be checked without waiting.
  c.reset();
  EXPECT_EQ(t.hook_runs, 1);
  EXPECT_EQ(t.events.all().back(), "hook");
  EXPECT_TRUE(t.manager.wait_timeout(0ms));
  t.manager.stop();
  EXPECT_EQ(t.hook_runs, 1);
}

// Engine construction that fails half-way drops the Workers it made without a stop.
void last_drop_while_open_closes_the_manager(Lifecycle& t) {
  std::optional<Worker> a = t.add("a");
  // Nobody called stop(), yet the drop of the only Worker runs its listener, then the hook, and
  // closes the manager to new names.
  a.reset();
  EXPECT_EQ(t.events.all(), (Strings{"listener a", "hook"}));
  EXPECT_EQ(error_text(t.manager.add_listener("b", t.listener("b"))), "stopped");
  EXPECT_EQ(t.hook_runs, 1);
}

// Listeners and the hook are other modules' code; a throw is logged and the rest still runs.
void throwing_listener_and_hook_are_logged(Lifecycle& t) {
  // The fixture's hook counts its run before it calls on_hook, so hook_runs still reaches 1
  // although this throws.
  t.on_hook = [] { throw std::runtime_error("hook broke"); };
  std::optional<Worker> a = t.add("a");
  std::optional<Worker> b =
      must(t.manager.add_listener("b", [] { throw std::runtime_error("b broke"); }));
  std::optional<Worker> c = t.add("c");
  t.manager.stop();
  // b throws without recording anything; c after it shows that the stop went on to the next
  // listener.
  EXPECT_EQ(t.events.all(), listeners({"a", "c"}));
  EXPECT_TRUE(t.logs.contains("error lyr::util::notify: stop listener \"b\" failed: b broke"));
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(t.hook_runs, 1);
  EXPECT_TRUE(t.logs.contains("error lyr::util::notify: stop hook failed: hook broke"));
}

void wait_timeout_is_true_at_once_without_workers(Lifecycle& t) {
  const auto start = std::chrono::steady_clock::now();
  // The limit of 10 s is longer than the 5 s of kPatience, so a wait that slept to its end would
  // fail the check below.
  EXPECT_TRUE(t.manager.wait_timeout(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

// A drop that is not the last wakes nobody for good: the wait lasts the whole duration.
void wait_timeout_is_false_after_the_duration(Lifecycle& t) {
  auto a = t.add("a");
  std::optional<Worker> b = t.add("b");
  std::thread dropper([&] {
    std::this_thread::sleep_for(5ms);
    b.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  // b is dropped during the wait while a stays, so a wait that took that wake-up for the end could
  // return before the 40 ms are over.
  EXPECT_FALSE(t.manager.wait_timeout(40ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  dropper.join();
  EXPECT_EQ(t.manager.worker_count(), 1u);
}

// Every waiter is woken by the last drop, and before the final hook runs.
void wait_timeout_is_true_early_when_the_last_worker_drops(Lifecycle& t) {
  std::optional<Worker> a = t.add("a");
  std::atomic<int> returned_true{0};
  std::atomic<bool> waiters_done_before_hook{false};
  // The hook itself polls until both waiters have returned. If they were woken only after the
  // hook, or could not leave the wait while it runs, this would time out after 5 s and store
  // false.
  t.on_hook = [&] { waiters_done_before_hook = eventually([&] { return returned_true == 2; }); };
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (t.manager.wait_timeout(10s)) returned_true.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(10ms);  // let the waiters block; the outcome holds either way
  const auto start = std::chrono::steady_clock::now();
  std::thread([&] { a.reset(); }).join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(returned_true, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  EXPECT_TRUE(waiters_done_before_hook);
  EXPECT_EQ(t.hook_runs, 1);
}

// --- scheduler ------------------------------------------------------------------------------

void scheduler_registers_and_names_its_thread(Lifecycle& t) {
  auto& s = t.start_scheduler();
  EXPECT_EQ(t.manager.worker_count(), 1u);
  EXPECT_EQ(error_text(t.manager.add_listener("Scheduler", t.listener("x"))),
            "stop add_listener \"Scheduler\" name already exists");
  Signal ran;
  std::string name;
  ASSERT_TRUE(s.timeout(0ms, [&](Scheduler&) {
    name = current_thread_name();
    ran.notify();
  }));
  ASSERT_TRUE(ran.wait());
  EXPECT_EQ(name, "Scheduler");
}

void scheduler_on_a_stopped_manager_is_refused(Lifecycle& t) {
  t.manager.stop();
  // new_ has to register with the manager, so it passes on the refusal "stopped" and leaves no
  // Worker behind.
  auto s = Scheduler::new_(t.manager);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "stopped");
  EXPECT_EQ(t.manager.worker_count(), 0u);
}

void tasks_already_due_run_before_newer_messages(Lifecycle& t) {
  auto& s = t.start_scheduler();
  Signal started, release;
  t.block_scheduler(started, release);
  // B and D pile up while the thread is blocked. B then sends E with no delay, but D is already
  // due, so the order is B, D, E rather than B, E, D.
  ASSERT_TRUE(s.timeout(0ms, [&](Scheduler& self) {
    t.events.add("task B");
    self.timeout(0ms, t.task("E"));
  }));
  ASSERT_TRUE(s.timeout(0ms, t.task("D")));
  release.notify();
  ASSERT_TRUE(eventually([&] { return t.events.count("task E") == 1; }));
  EXPECT_EQ(t.events.all(), (Strings{"task B", "task D", "task E"}));
}

void earlier_deadline_runs_first(Lifecycle& t) {
  auto& s = t.start_scheduler();
  // The 60 ms task is sent first, so arrival order would put it in front. The two at 20 ms are
  // checked for having run, not for their order.
  ASSERT_TRUE(s.timeout(60ms, t.task("late")));
  ASSERT_TRUE(s.timeout(5ms, t.task("early")));
  ASSERT_TRUE(s.timeout(20ms, t.task("same 1")));
  ASSERT_TRUE(s.timeout(20ms, t.task("same 2")));
  ASSERT_TRUE(eventually([&] { return t.events.count("task late") == 1; }));
  const auto e = t.events.all();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e.front(), "task early");
  EXPECT_EQ(e.back(), "task late");
  EXPECT_EQ(t.events.count("task same 1") + t.events.count("task same 2"), 2u);
}

void periodic_task_re_arms_itself(Lifecycle& t) {
  auto& s = t.start_scheduler();
  struct Tick {
    Lifecycle* t;
    int left;
    void operator()(Scheduler& self) {
      t->events.add("tick");
      // A fresh copy carries the remaining count on: 3 gives a tick and re-arms with 2, then with
      // 1, and the third tick reaches 0 and sends nothing.
      if (--left > 0) self.timeout(1ms, Tick{t, left});
    }
  };
  ASSERT_TRUE(s.timeout(0ms, Tick{&t, 3}));
  ASSERT_TRUE(eventually([&] { return t.events.count("tick") == 3; }));
}

void full_queue_refuses_the_33rd_message(Lifecycle& t) {
  auto& s = t.start_scheduler();
  auto token = std::make_shared<int>(0);
  // Each far task holds a copy of token, so token's use count tells how many of these tasks still
  // exist.
  auto far = [&] { return [&, token](Scheduler&) { t.events.add("far task ran"); }; };
  Signal started, release;
  t.block_scheduler(started, release);
  for (std::size_t i = 0; i < Scheduler::kQueueCapacity; ++i) ASSERT_TRUE(s.timeout(1h, far()));
  // The blocked thread takes nothing out, so the loop above filled the queue exactly and one more
  // message must be refused.
  EXPECT_FALSE(s.timeout(1h, far()));
  EXPECT_TRUE(t.logs.contains("error lyr::util::scheduler: 定时任务队列达到上限"));
  release.notify();

  // Once the thread has taken the messages, the heap holds them and the queue has room again.
  Signal probe;
  // Retried because the thread may not have emptied the queue yet. The probe sits behind the far
  // tasks, so once it has run they have left the queue and the next batch fits without retries.
  ASSERT_TRUE(eventually([&] { return s.timeout(0ms, [&](Scheduler&) { probe.notify(); }); }));
  ASSERT_TRUE(probe.wait());
  for (std::size_t i = 0; i < Scheduler::kQueueCapacity; ++i) ASSERT_TRUE(s.timeout(1h, far()));
  Signal probe2;
  ASSERT_TRUE(eventually([&] { return s.timeout(0ms, [&](Scheduler&) { probe2.notify(); }); }));
  ASSERT_TRUE(probe2.wait());

  t.manager.stop();
  // The use count is read right after this, so it relies on the thread destroying its waiting
  // tasks before it gives up its Worker.
  ASSERT_TRUE(t.manager.wait_timeout(kPatience));
  EXPECT_EQ(t.events.count("far task ran"), 0u);
  EXPECT_EQ(token.use_count(), 1);  // every waiting task was dropped, none leaked
}

void stop_while_a_task_runs(Lifecycle& t) {
  auto& s = t.start_scheduler();
  // A second Worker, so that the scheduler's end is not the last drop and the hook can be checked
  // apart from it.
  auto tcp = t.add("tcpChannel");
  Signal started, release;
  t.block_scheduler(started, release);
  ASSERT_TRUE(s.timeout(0ms, t.task("due")));
  ASSERT_TRUE(s.timeout(1h, t.task("far")));

  t.manager.stop();  // returns while the task still runs
  // The scheduler's Worker is held until its thread ends, which the running task prevents.
  EXPECT_EQ(t.manager.worker_count(), 2u);
  EXPECT_FALSE(s.timeout(0ms, t.task("refused")));
  EXPECT_TRUE(t.logs.contains("error lyr::util::scheduler: 定时任务执行停止"));

  release.notify();
  ASSERT_TRUE(eventually([&] { return t.manager.worker_count() == 1; }));
  EXPECT_TRUE(
      eventually([&] { return t.logs.contains("info lyr::util::notify: stop Scheduler"); }));
  EXPECT_EQ(t.hook_runs, 0);  // "tcpChannel" is still alive
  // The manager is stopped already, so the listener does not run a second time; what is left is
  // the last drop, which runs the hook. Neither "due" nor "far" appears in the list: a stop
  // discards waiting tasks, even those already due.
  std::move(tcp).stop_all();
  EXPECT_EQ(t.hook_runs, 1);
  EXPECT_EQ(t.events.all(), (Strings{"listener tcpChannel", "hook"}));
}

// A blocking send of the stop request would wait here for the busy thread while holding the
// manager's lock.
void stop_with_a_full_queue_does_not_block(Lifecycle& t) {
  auto& s = t.start_scheduler();
  Signal started, release;
  t.block_scheduler(started, release);
  for (std::size_t i = 0; i < Scheduler::kQueueCapacity; ++i) {
    ASSERT_TRUE(s.timeout(0ms, t.task("queued")));
  }
  // Run on its own thread so that a stop that blocks shows up as a false result instead of hanging
  // the case. The release comes before the second wait, so even a blocked stop could finish and
  // the failure be reported.
  auto stopped = std::async(std::launch::async, [&] { t.manager.stop(); });
  const bool returned = stopped.wait_for(kPatience) == std::future_status::ready;
  release.notify();
  stopped.wait();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(t.manager.wait_timeout(kPatience));
  EXPECT_EQ(t.events.count("task queued"), 0u);
  // Waiters wake before the hook runs on the scheduler thread.
  EXPECT_TRUE(eventually([&] { return t.hook_runs == 1; }));
}

// The same from the scheduler thread itself: a blocking send would wait for its own thread.
void stop_from_a_task_with_a_full_queue(Lifecycle& t) {
  auto& s = t.start_scheduler();
  Signal started, filled, stop_returned;
  ASSERT_TRUE(s.timeout(0ms, [&](Scheduler&) {
    started.notify();
    // Keeps the thread inside this task until the queue is full, so stop() below meets a full
    // queue that no other thread will empty.
    filled.wait();
    t.manager.stop();
    stop_returned.notify();
  }));
  ASSERT_TRUE(started.wait());
  for (std::size_t i = 0; i < Scheduler::kQueueCapacity; ++i) {
    ASSERT_TRUE(s.timeout(0ms, t.task("queued")));
  }
  filled.notify();
  EXPECT_TRUE(stop_returned.wait());
  EXPECT_TRUE(t.manager.wait_timeout(kPatience));
  EXPECT_EQ(t.events.count("task queued"), 0u);
}

void failing_tasks_are_logged_and_the_thread_goes_on(Lifecycle& t) {
  auto& s = t.start_scheduler();
  // The growing delays of 0, 1 and 2 ms put both failures before "after", so their log lines exist
  // once that event is seen. A task fails either by throwing or by returning an error Status.
  ASSERT_TRUE(s.timeout(0ms, [](Scheduler&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(s.timeout(1ms, [](Scheduler&) -> Status { return Error("bad").context("ctx"); }));
  ASSERT_TRUE(s.timeout(2ms, t.task("after")));
  ASSERT_TRUE(eventually([&] { return t.events.count("task after") == 1; }));
  EXPECT_TRUE(t.logs.contains("error lyr::util::scheduler: scheduled task failed: boom"));
  EXPECT_TRUE(t.logs.contains("error lyr::util::scheduler: scheduled task failed: ctx: bad"));
  EXPECT_EQ(t.manager.worker_count(), 1u);
}

void closed_queue_refuses_with_its_own_text(Lifecycle& t) {
  auto& s = t.start_scheduler();
  ASSERT_TRUE(s.timeout(1h, t.task("far")));  // the thread then waits on a deadline, not idle
  Signal started, release;
  t.block_scheduler(started, release);  // keeps the thread from noticing and setting the flag
  SchedulerTestAccess::close_queue(s);
  EXPECT_FALSE(s.timeout(0ms, t.task("refused")));
  release.notify();
  EXPECT_TRUE(t.logs.contains("error lyr::util::scheduler: 定时任务执行停止 通道关闭"));
  for (const auto& line : t.logs.lines()) {
    // Whole lines are compared because the plain stop text is also the beginning of the
    // closed-queue text.
    EXPECT_NE(line, "error lyr::util::scheduler: 定时任务执行停止");
  }
  // The thread notices the closed queue and stops the engine.
  EXPECT_TRUE(t.manager.wait_timeout(kPatience));
  EXPECT_EQ(t.events.count("task refused") + t.events.count("task far"), 0u);
}

struct LifecycleCase {
  const char* name;
  void (*run)(Lifecycle&);
};

// A case runs only if it has a row here. The name becomes part of the gtest name, so it must be
// unique and made of letters, digits and underscores.
const LifecycleCase kCases[] = {
    {"registration_errors", registration_errors},
    {"stop_from_another_thread_runs_each_listener_once_in_order",
     stop_from_another_thread_runs_each_listener_once_in_order},
    {"dropping_a_worker_before_stop_runs_only_its_listener",
     dropping_a_worker_before_stop_runs_only_its_listener},
    {"last_of_three_workers_runs_the_hook_once", last_of_three_workers_runs_the_hook_once},
    {"last_drop_while_open_closes_the_manager", last_drop_while_open_closes_the_manager},
    {"throwing_listener_and_hook_are_logged", throwing_listener_and_hook_are_logged},
    {"wait_timeout_is_true_at_once_without_workers", wait_timeout_is_true_at_once_without_workers},
    {"wait_timeout_is_false_after_the_duration", wait_timeout_is_false_after_the_duration},
    {"wait_timeout_is_true_early_when_the_last_worker_drops",
     wait_timeout_is_true_early_when_the_last_worker_drops},
    {"scheduler_registers_and_names_its_thread", scheduler_registers_and_names_its_thread},
    {"scheduler_on_a_stopped_manager_is_refused", scheduler_on_a_stopped_manager_is_refused},
    {"tasks_already_due_run_before_newer_messages", tasks_already_due_run_before_newer_messages},
    {"earlier_deadline_runs_first", earlier_deadline_runs_first},
    {"periodic_task_re_arms_itself", periodic_task_re_arms_itself},
    {"full_queue_refuses_the_33rd_message", full_queue_refuses_the_33rd_message},
    {"stop_while_a_task_runs", stop_while_a_task_runs},
    {"stop_with_a_full_queue_does_not_block", stop_with_a_full_queue_does_not_block},
    {"stop_from_a_task_with_a_full_queue", stop_from_a_task_with_a_full_queue},
    {"failing_tasks_are_logged_and_the_thread_goes_on",
     failing_tasks_are_logged_and_the_thread_goes_on},
    {"closed_queue_refuses_with_its_own_text", closed_queue_refuses_with_its_own_text},
};

class LifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(LifecycleTest, Case) {
  // Outlives the case's own Workers and signals, which go when run() returns; its destructor then
  // stops the manager and waits for the scheduler to finish.
  Lifecycle t;
  GetParam().run(t);
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace test
}  // namespace lyr
