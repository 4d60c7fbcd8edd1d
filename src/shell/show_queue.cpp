/*
 * Feeds queued notifications to the notifier from a single drain job, which keeps the queue alive
 * through a shared_ptr. The mutex guards the deque and flags but is released during a show and its
 * `done`, so a callback may push again.
 */
#include "shell/show_queue.hpp"

#include "shell/notification.hpp"

namespace vek {

void ShowQueue::push(std::string title, std::string body, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back({std::move(title), std::move(body), std::move(done)});
    // The running drain will take this item: it checks for an empty queue and resets draining_
    // under the same lock.
    if (draining_) return;
    draining_ = true;
  }
  // Queued, never run in place: a caller on a pool thread does not wait for the show either.
  runtime_.spawn_blocking_detached([self = shared_from_this()] { self->drain(); });
}

void ShowQueue::clear() {
  // Declared before the lock, so the dropped callbacks are destroyed after the mutex is released.
  std::deque<Item> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(items_);
}

void ShowQueue::close() {
  std::deque<Item> dropped;
  std::unique_lock lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
  // Waits for the notifier only; the `done` of that last show may still run afterwards.
  idle_.wait(lock, [this] { return !showing_; });
}

void ShowQueue::drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        draining_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
      showing_ = true;
    }
    show_native_notification(notifier_, item.title, item.body);
    {
      std::lock_guard lock(mutex_);
      showing_ = false;
    }
    idle_.notify_all();
    if (item.done) item.done();
  }
}

}  // namespace vek
