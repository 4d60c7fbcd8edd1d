#pragma once
// Which engine session may still speak to the page and the runtime state: only the newest.
// An engine reports its final stop after its threads count as ended, so an old session's stop
// report can arrive after the next session started; passing through the gate keeps it from
// clearing the newer session's state. Thread-safe.

#include <cstdint>
#include <mutex>

namespace vek {

class SessionGate {
 public:
  // A new session becomes the current one; returns its number.
  std::uint64_t open_next() {
    std::lock_guard lock(mutex_);
    return ++current_;
  }
  // Runs `publish` when `session` is still the current one, holding the gate so that no newer
  // session opens meanwhile. Returns whether it ran.
  template <class F>
  bool publish_if_current(std::uint64_t session, F&& publish) {
    std::lock_guard lock(mutex_);
    if (session != current_) return false;
    publish();
    return true;
  }

 private:
  std::mutex mutex_;
  std::uint64_t current_ = 0;
};

}  // namespace vek
