/*
 * Work is queued under the mutex and run in batches by a GLib idle callback, outside the lock, so
 * a work item may itself call post().
 */
#include "main_queue.hpp"

#include <glib.h>

namespace vek::linux_shell {

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  pending_.push_back(std::move(work));
  if (scheduled_) return;
  scheduled_ = true;
  // The idle source holds a reference until it has run.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep, nullptr);
}

void MainQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pending_.clear();
}

int MainQueue::drain(void* data) {
  std::unique_ptr<std::shared_ptr<MainQueue>> keep(static_cast<std::shared_ptr<MainQueue>*>(data));
  MainQueue& self = **keep;
  std::deque<std::function<void()>> batch;
  {
    // Taking the batch and clearing the flag under one lock loses no work: a post() after this
    // point finds scheduled_ false and adds a new idle source.
    std::lock_guard lock(self.mutex_);
    batch.swap(self.pending_);
    self.scheduled_ = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace vek::linux_shell
