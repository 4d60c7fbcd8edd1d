#pragma once
// Shows notifications one after another on the run time's blocking pool, so a notification
// service that is slow to answer (libnotify waits up to 25 s for a daemon that does not answer)
// holds one pool thread and never the window's thread or the run time's workers: push() returns
// at once from any thread, the pool's included. Each show is followed by its `done`, on the pool
// thread. Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/notifier.hpp"
#include "runtime/runtime.hpp"

namespace vek {

class ShowQueue : public std::enable_shared_from_this<ShowQueue> {
 public:
  ShowQueue(Runtime& runtime, Notifier& notifier) : runtime_(runtime), notifier_(notifier) {}

  void push(std::string title, std::string body, std::function<void()> done);
  // Drops the shows not yet started (their `done` never runs).
  void clear();
  // Drops the shows not yet started and every later one, then waits for a show still running:
  // the notifier is no longer used when it returns.
  void close();

 private:
  struct Item {
    std::string title;
    std::string body;
    std::function<void()> done;
  };
  void drain();

  Runtime& runtime_;
  Notifier& notifier_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Item> items_;
  bool draining_ = false;  // a drain job is scheduled or running
  bool showing_ = false;   // the notifier is in use
  bool closed_ = false;
};

}  // namespace vek
