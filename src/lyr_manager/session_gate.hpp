#pragma once
// Which engine-state record may still reach the page and the runtime state, and in which order.
//
// Only the newest session speaks: an engine reports its final stop after its threads count as
// ended, so an old session's stop report can arrive after the next session started; passing
// through the gate keeps it from clearing the newer session's state.
//
// Within a session the newest record wins: a publisher takes a ticket before it reads the state
// its record is built from, and a record whose ticket is older than the last one published is
// dropped. A record built before a report (the 2-second refresh reading "connected") therefore
// never lands after the record built after it (the final stop's "disconnected"). Tickets are
// taken with sequentially consistent increments, so a record with a later ticket sees every
// change made before an earlier ticket was taken. Thread-safe.

#include <atomic>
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
  // Taken before the state a record is built from is read.
  std::uint64_t ticket() { return ++tickets_; }
  // Runs `publish` when `session` is still the current one and no record with a later ticket was
  // published, holding the gate so that publishes never overlap. Returns whether it ran.
  template <class F>
  bool publish_if_current(std::uint64_t session, std::uint64_t ticket, F&& publish) {
    std::lock_guard lock(mutex_);
    if (session != current_ || ticket < last_published_) return false;
    last_published_ = ticket;
    publish();
    return true;
  }

 private:
  std::mutex mutex_;
  std::uint64_t current_ = 0;
  std::uint64_t last_published_ = 0;
  std::atomic<std::uint64_t> tickets_{0};
};

}  // namespace vek
