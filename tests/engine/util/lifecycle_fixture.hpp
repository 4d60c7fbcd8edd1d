#pragma once
// Helpers shared by the lifecycle tests: a stop manager whose listeners and final hook write into
// one ordered event list, log capture, and small bounded waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "util/notify.hpp"
#include "util/scheduler.hpp"

namespace lyr::test {

using namespace std::chrono_literals;

// Upper bound for things that must happen; they normally happen within microseconds.
constexpr auto kPatience = 5s;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A one-time signal between threads.
class Signal {
 public:
  // Notifies under the lock: the waiter may destroy the Signal as soon as it wakes.
  void notify() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

inline Worker must(Result<Worker> worker) {
  if (!worker) throw std::runtime_error("add_listener failed: " + worker.error().to_string());
  return std::move(worker).value();
}

inline Scheduler must(Result<Scheduler> scheduler) {
  if (!scheduler)
    throw std::runtime_error("Scheduler::new_ failed: " + scheduler.error().to_string());
  return std::move(scheduler).value();
}

inline std::string error_text(const Result<Worker>& worker) {
  return worker.ok() ? std::string("<registered>") : worker.error().message();
}

class Lifecycle {
 public:
  LogCapture logs;
  Events events;
  std::atomic<int> hook_runs{0};
  std::function<void()> on_hook;  // set before the last Worker can go
  StopManager manager = StopManager::new_([this] {
    hook_runs.fetch_add(1);
    events.add("hook");
    if (on_hook) on_hook();
  });

  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Stops whatever a case left running and lets the scheduler thread finish before the hook's
  // captures and the log capture go away.
  ~Lifecycle() {
    manager.stop();
    if (scheduler_) {
      EXPECT_TRUE(eventually([&] { return logs.contains("stop Scheduler"); }));
      scheduler_.reset();
    }
  }

  std::function<void()> listener(const std::string& name) {
    return [this, name] { events.add("listener " + name); };
  }
  Worker add(const std::string& name) { return must(manager.add_listener(name, listener(name))); }

  Scheduler& start_scheduler() {
    scheduler_.emplace(must(Scheduler::new_(manager)));
    return *scheduler_;
  }

  // Schedules a task that blocks the scheduler thread until `release` is notified.
  void block_scheduler(Signal& started, Signal& release) {
    ASSERT_TRUE(scheduler_->timeout(0ms, [&](Scheduler&) {
      started.notify();
      release.wait();
    }));
    ASSERT_TRUE(started.wait());
  }

  // Records "task <name>" when run.
  std::function<void(Scheduler&)> task(const std::string& name) {
    return [this, name](Scheduler&) { events.add("task " + name); };
  }

 private:
  std::optional<Scheduler> scheduler_;
};

}  // namespace lyr::test
