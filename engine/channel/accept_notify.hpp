#pragma once
// The notifier through which other threads reach the sub UDP listener: its poller's waker and a
// state word with a stop flag and a hand-over-pending flag.

#include <atomic>
#include <cstddef>
#include <memory>

#include "channel/poller.hpp"
#include "util/result.hpp"

namespace lyr::channel {

class AcceptNotifyInner {
 public:
  static constexpr std::size_t kStop = 1;
  static constexpr std::size_t kPending = 4;

  explicit AcceptNotifyInner(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}

  // Stores kStop (a pending hand-over flag is dropped with it) and wakes the listener.
  Status stop();
  bool is_stop() const { return (state_.load() & kStop) != 0; }

  // Marks a hand-over as pending; the caller wakes the listener afterwards.
  void set_pending() { state_.fetch_or(kPending); }
  // Clears the pending flag; true when it was set.
  bool take_pending() { return (state_.fetch_and(~kPending) & kPending) != 0; }

  Status wake() const { return waker_->wake(); }
  std::size_t state() const { return state_.load(); }

 private:
  std::shared_ptr<Waker> waker_;
  std::atomic<std::size_t> state_{0};
};

// Shared handle to one AcceptNotifyInner; copies reach the same notifier.
class AcceptNotify {
 public:
  static AcceptNotify new_(std::shared_ptr<Waker> waker);

  AcceptNotifyInner* operator->() const { return inner_.get(); }
  AcceptNotifyInner& operator*() const { return *inner_; }
  const std::shared_ptr<AcceptNotifyInner>& inner() const { return inner_; }

 private:
  explicit AcceptNotify(std::shared_ptr<AcceptNotifyInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<AcceptNotifyInner> inner_;
};

}  // namespace lyr::channel
