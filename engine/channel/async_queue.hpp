#pragma once
// A bounded queue with many producers on any thread and one consumer on the TCP channel's run
// time. Producers never wait and never touch the run time: they wake the consumer through a
// wake event, so a send stays safe after the run time is gone (the consumer's end closes the
// queue). Slots are reused: filling one copies into a buffer that usually has the room already.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "channel/held_wakes.hpp"
#include "util/result.hpp"
#include "util/wake_event.hpp"

namespace lyr::channel {

enum class TrySend { Sent, Full, Closed };

template <class T>
class AsyncQueueState final : public HeldWake,
                              public std::enable_shared_from_this<AsyncQueueState<T>> {
 public:
  enum class Pop { Item, Empty, Ended };

  static Result<std::shared_ptr<AsyncQueueState>> new_(std::size_t capacity) {
    LYR_TRY_ASSIGN(WakeEvent event, WakeEvent::new_());
    return std::make_shared<AsyncQueueState>(capacity, std::move(event));
  }

  AsyncQueueState(std::size_t capacity, WakeEvent event)
      : slots_(capacity), event_(std::move(event)) {}
  AsyncQueueState(const AsyncQueueState&) = delete;
  AsyncQueueState& operator=(const AsyncQueueState&) = delete;

  // Producer: `fill(slot)` writes the item into a free slot. Inside a HeldWakes batch the wake of
  // a waiting consumer waits for the batch's end, unless the queue is half full: a batch longer
  // than the queue (the segments of one large read) would otherwise fill it and have the sends
  // after that refused before the consumer even started. A full queue wakes it at once too.
  template <class F>
  TrySend try_send_with(F&& fill) {
    bool wake = false;
    bool hold = false;
    TrySend result = TrySend::Sent;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return TrySend::Closed;
      if (count_ == slots_.size()) {
        result = TrySend::Full;
        wake = std::exchange(waiting_, false);
      } else {
        fill(slots_[(head_ + count_) % slots_.size()]);
        ++count_;
        if (waiting_ && 2 * count_ >= slots_.size()) {
          wake = std::exchange(waiting_, false);
        } else if (waiting_ && !held_) {
          hold = held_ = HeldWakes::is_open();
          if (!hold) wake = std::exchange(waiting_, false);
        }
      }
    }
    if (hold && !HeldWakes::hold(this->shared_from_this())) release_wake();
    if (wake) notify();
    return result;
  }

  // The end of the batch that held this queue's wake.
  void release_wake() override {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      wake = std::exchange(waiting_, false);
    }
    if (wake) notify();
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) wake = std::exchange(waiting_, false);
    }
    if (wake) notify();
  }

  // Consumer: swaps the oldest item into `out`. Empty marks the consumer as waiting, so the next
  // send (or the last sender's drop) makes the wake event readable. Ended: closed, or drained with
  // no sender left.
  Pop try_pop(T& out) {
    std::lock_guard lock(mutex_);
    if (closed_) return Pop::Ended;
    if (count_ == 0) {
      if (senders_ == 0) return Pop::Ended;
      waiting_ = true;
      return Pop::Empty;
    }
    using std::swap;
    swap(out, slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return Pop::Item;
  }

  // Consumer: as try_pop, for up to out.size() items under one lock (a producer filling the
  // queue meanwhile then meets the lock once, not once per item). Stops after the item for which
  // `enough(item)` is true. The number taken: 0 with Empty or Ended, else at least 1 with Item.
  template <class Enough>
  std::pair<Pop, std::size_t> try_pop_some(std::span<T> out, Enough&& enough) {
    std::lock_guard lock(mutex_);
    if (closed_) return {Pop::Ended, 0};
    if (count_ == 0) {
      if (senders_ == 0) return {Pop::Ended, 0};
      waiting_ = true;
      return {Pop::Empty, 0};
    }
    std::size_t taken = 0;
    using std::swap;
    while (taken < out.size() && count_ > 0) {
      swap(out[taken], slots_[head_]);
      head_ = (head_ + 1) % slots_.size();
      --count_;
      if (enough(out[taken++])) break;
    }
    return {Pop::Item, taken};
  }

  // Consumer gone: later sends fail with Closed; waiting items are dropped.
  void close() {
    std::vector<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      count_ = 0;
      dropped.swap(slots_);
    }
  }

  // Reads the wake event back to not-readable. A failure leaves it readable: the consumer only
  // looks once more.
  void drain() const { static_cast<void>(event_.drain()); }

  int event_fd() const { return event_.fd(); }

 private:
  // A producer has nobody to report a failed signal to; the item stays queued for the
  // consumer's next look.
  void notify() const { static_cast<void>(event_.signal()); }

  std::mutex mutex_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  bool waiting_ = false;
  // A batch holds the wake of the waiting consumer.
  bool held_ = false;
  WakeEvent event_;
};

// One producer handle; copies count as senders, and the consumer ends once every copy is gone and
// the queue is drained.
template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<AsyncQueueState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->drop_sender();
  }

  template <class F>
  TrySend try_send_with(F&& fill) const {
    return state_->try_send_with(std::forward<F>(fill));
  }

  bool same_queue(const QueueSender& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<AsyncQueueState<T>> state_;
};

}  // namespace lyr::channel
