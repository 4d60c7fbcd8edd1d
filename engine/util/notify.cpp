#include "util/notify.hpp"

#include <fmt/format.h>

#include <exception>

#include "util/log.hpp"

namespace lyr {
namespace {

const log::Logger kLog("lyr::util::notify");

// A throwing listener or hook must neither skip the others nor escape a Worker's destructor.
void run_guarded(const std::function<void()>& fn, std::string_view what) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    kLog.error("{} failed: {}", what, e.what());
  } catch (...) {
    kLog.error("{} failed: unknown exception", what);
  }
}

void run_listener(const std::string& name, const std::function<void()>& listener) noexcept {
  if (!listener) return;
  run_guarded(listener, fmt::format("stop listener {:?}", name));
}

}  // namespace

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    manager_ = std::move(other.manager_);
  }
  return *this;
}

Worker::~Worker() {
  release();
}

void Worker::stop_all() && {
  if (!manager_) return;
  manager_->stop();
  release();
}

void Worker::release() noexcept {
  if (!manager_) return;
  // Moved out first: the manager stays alive for the release even if this was its last handle.
  auto manager = std::move(manager_);
  manager->release(name_);
}

StopManager StopManager::new_(std::function<void()> final_hook) {
  return StopManager(
      std::shared_ptr<StopManagerInner>(new StopManagerInner(std::move(final_hook))));
}

Result<Worker> StopManagerInner::add_listener(std::string name, std::function<void()> listener) {
  if (name.empty()) return Error("name cannot be empty", ErrorKind::InvalidInput);
  std::lock_guard lock(listeners_mutex_);
  if (closed_) return Error("stopped");
  for (const auto& entry : listeners_) {
    if (entry.name == name) {
      return Error(fmt::format("stop add_listener {:?} name already exists", name),
                   ErrorKind::InvalidInput);
    }
  }
  listeners_.push_back(Entry{name, std::move(listener)});
  worker_count_.fetch_add(1, std::memory_order_acq_rel);
  return Worker(std::move(name), shared_from_this());
}

void StopManagerInner::stop() {
  std::lock_guard lock(listeners_mutex_);
  closed_ = true;
  auto taken = std::move(listeners_);
  listeners_.clear();
  for (const auto& entry : taken) run_listener(entry.name, entry.listener);
}

bool StopManagerInner::wait_timeout(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wait_mutex_);
  // A deadline and a predicate: a spurious wake-up keeps waiting.
  return all_stopped_.wait_for(lock, timeout, [&] { return worker_count() == 0; });
}

void StopManagerInner::release(const std::string& name) noexcept {
  bool last = false;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->name == name) {
        auto listener = std::move(it->listener);
        listeners_.erase(it);
        run_listener(name, listener);
        break;
      }
    }
    // Counting down under the registration lock and closing in the same step keeps a
    // registration from slipping in after the count reached zero (the final hook would then
    // run while that Worker is alive).
    last = worker_count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (last) closed_ = true;
  }
  if (last) {
    {
      // Taking the lock orders this wake-up after any waiter's check of the count.
      std::lock_guard lock(wait_mutex_);
    }
    all_stopped_.notify_all();
    stop();
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook.swap(final_hook_);
    }
    if (hook) run_guarded(hook, "stop hook");
  }
  kLog.info("stop {}", name);
}

}  // namespace lyr
