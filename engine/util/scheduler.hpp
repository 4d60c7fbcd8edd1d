#pragma once
// One thread, "Scheduler", runs every timed task of the engine, one at a time, earliest deadline
// first. Scheduling never blocks: a full queue (32 messages not yet taken by the thread) or a
// stopped scheduler refuses the task, logs why and returns false.
//
// A task gets the Scheduler to re-arm itself. It may return void or Status; an error it returns
// or an exception it throws is logged and the thread carries on.

#include <atomic>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "util/notify.hpp"
#include "util/result.hpp"
#include "util/unique_function.hpp"

namespace lyr {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = UniqueFunction<Status(Scheduler&)>;

  static constexpr std::size_t kQueueCapacity = 32;

  // Registers the stop listener "Scheduler" and starts the thread "Scheduler". Fails with the
  // manager's registration error, or when the thread cannot be started.
  static Result<Scheduler> new_(const StopManager& stop_manager);

  // Runs `task` on the scheduler thread once `delay` has passed. False when refused (the task is
  // then dropped without running).
  template <class F>
  bool timeout(Clock::duration delay, F&& task) const {
    using R = std::invoke_result_t<std::decay_t<F>&, Scheduler&>;
    static_assert(std::is_void_v<R> || std::is_same_v<R, Status>,
                  "a scheduled task returns void or Status");
    if constexpr (std::is_void_v<R>) {
      return timeout_task(delay, Task([f = std::forward<F>(task)](Scheduler& s) mutable -> Status {
                            f(s);
                            return ok();
                          }));
    } else {
      return timeout_task(delay, Task(std::forward<F>(task)));
    }
  }

  bool timeout_task(Clock::duration delay, Task task) const;

 private:
  friend struct SchedulerTestAccess;
  struct State;
  explicit Scheduler(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void thread_main(Scheduler self, Worker worker);
  // The scheduler thread's receiving side goes away: later sends are refused.
  void close_queue() const;

  std::shared_ptr<State> state_;
};

}  // namespace lyr
