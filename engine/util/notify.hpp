#pragma once
// Ties the engine's long-lived threads into one lifetime.
//
// Each thread registers a named stop listener and keeps the Worker it gets back. Stopping the
// manager runs every listener once, which makes each thread leave its loop; each thread then
// calls Worker::stop_all. When the last Worker is gone, threads blocked in wait_timeout wake up
// and the final hook (the host's stop callback) runs exactly once.
//
// Listeners run while the manager holds its listener lock: a listener must not call back into
// the same manager.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace lyr {

class StopManagerInner;

// One registration. Move-only; dropping it (or stop_all) ends the registration.
class Worker {
 public:
  Worker(Worker&& other) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  const std::string& name() const { return name_; }

  // Stops the whole engine, then lets this Worker go.
  void stop_all() &&;

 private:
  friend class StopManagerInner;
  Worker(std::string name, std::shared_ptr<StopManagerInner> manager)
      : name_(std::move(name)), manager_(std::move(manager)) {}
  void release() noexcept;

  std::string name_;
  std::shared_ptr<StopManagerInner> manager_;  // null once released or moved from
};

class StopManagerInner : public std::enable_shared_from_this<StopManagerInner> {
 public:
  StopManagerInner(const StopManagerInner&) = delete;
  StopManagerInner& operator=(const StopManagerInner&) = delete;

  // Fails with "name cannot be empty", "stopped" or
  // "stop add_listener \"<name>\" name already exists"; the listener is then dropped unrun.
  Result<Worker> add_listener(std::string name, std::function<void()> listener);

  // Closes registration and runs every registered listener once, in registration order.
  void stop();

  // True when no Worker is alive, at once or within `timeout`.
  bool wait_timeout(std::chrono::milliseconds timeout);

  std::size_t worker_count() const { return worker_count_.load(std::memory_order_acquire); }

 private:
  friend class StopManager;
  friend class Worker;
  explicit StopManagerInner(std::function<void()> final_hook)
      : final_hook_(std::move(final_hook)) {}

  void release(const std::string& name) noexcept;

  struct Entry {
    std::string name;
    std::function<void()> listener;
  };

  std::mutex listeners_mutex_;
  bool closed_ = false;
  std::vector<Entry> listeners_;

  std::atomic<std::size_t> worker_count_{0};

  std::mutex wait_mutex_;
  std::condition_variable all_stopped_;

  std::mutex hook_mutex_;
  std::function<void()> final_hook_;  // empty once it has run
};

// Shared handle; copies refer to the same manager.
class StopManager {
 public:
  static StopManager new_(std::function<void()> final_hook);

  Result<Worker> add_listener(std::string name, std::function<void()> listener) const {
    return inner_->add_listener(std::move(name), std::move(listener));
  }
  void stop() const { inner_->stop(); }
  bool wait_timeout(std::chrono::milliseconds timeout) const {
    return inner_->wait_timeout(timeout);
  }
  // 0 means stopped (also for a manager nobody has registered with yet).
  std::size_t worker_count() const { return inner_->worker_count(); }
  const std::shared_ptr<StopManagerInner>& inner() const { return inner_; }

 private:
  explicit StopManager(std::shared_ptr<StopManagerInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<StopManagerInner> inner_;
};

}  // namespace lyr
