#pragma once
// Hands work to the GTK main thread in the order it was posted, from any thread. One idle source
// drains the queue; replies and events share it, so a later event never overtakes an earlier one.
// After close() posts are dropped (the loop has ended).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vek::linux_shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> work);
  void close();

 private:
  static int drain(void* self);
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace vek::linux_shell
