#pragma once
// A queue of capacity zero: an item changes hands only when a receiver is already waiting for it.
// Senders never wait; while every receiver is busy (or none exists) the item is refused at once.
// That is how work is offered to a fixed set of worker threads without piling up behind them.
//
// The sending side is counted: once the last RendezvousSender is gone, waiting receivers wake
// with nothing. Dropping the RendezvousReceiver (or close()) refuses every later send.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lyr {

template <class T>
class RendezvousQueue {
 public:
  enum class SendResult { Sent, NoReceiver, Closed };

  RendezvousQueue() = default;
  RendezvousQueue(const RendezvousQueue&) = delete;
  RendezvousQueue& operator=(const RendezvousQueue&) = delete;

  // Hands the item to a waiting receiver. A refused item is destroyed after the lock is released.
  SendResult try_send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendResult::Closed;
      if (waiting_ == 0) return SendResult::NoReceiver;
      // The item is promised to one waiting receiver: it no longer counts as free.
      --waiting_;
      handed_.push_back(std::move(item));
    }
    ready_.notify_one();
    return SendResult::Sent;
  }

  // Waits for an item; none when the queue is closed or every sender is gone (an item already
  // handed over is still delivered).
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    ready_.wait(lock, [&] { return !handed_.empty() || closed_ || senders_ == 0; });
    if (handed_.empty()) {
      // After close() the count is void (close() cleared it).
      if (!closed_) --waiting_;
      return std::nullopt;
    }
    std::optional<T> item(std::move(handed_.front()));
    handed_.pop_front();
    return item;
  }

  // Refuses every later send and wakes the receivers.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(handed_);
      waiting_ = 0;
    }
    ready_.notify_all();
  }

  // Receivers blocked in recv() that no item has been promised to.
  std::size_t waiting_receivers() const {
    std::lock_guard lock(mutex_);
    return closed_ ? 0 : waiting_;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) ready_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> handed_;
  std::size_t waiting_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

// One counted sending side; copies count as senders of their own.
template <class T>
class RendezvousSender {
 public:
  using SendResult = typename RendezvousQueue<T>::SendResult;

  explicit RendezvousSender(std::shared_ptr<RendezvousQueue<T>> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
  }
  RendezvousSender(const RendezvousSender& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
  }
  RendezvousSender(RendezvousSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  RendezvousSender& operator=(RendezvousSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~RendezvousSender() {
    if (queue_) queue_->drop_sender();
  }

  SendResult try_send(T item) const {
    if (!queue_) return SendResult::Closed;
    return queue_->try_send(std::move(item));
  }

 private:
  std::shared_ptr<RendezvousQueue<T>> queue_;
};

// The receiving side; going away closes the queue.
template <class T>
class RendezvousReceiver {
 public:
  explicit RendezvousReceiver(std::shared_ptr<RendezvousQueue<T>> queue)
      : queue_(std::move(queue)) {}
  RendezvousReceiver(RendezvousReceiver&&) noexcept = default;
  RendezvousReceiver& operator=(RendezvousReceiver&& other) noexcept {
    if (this != &other) {
      if (queue_) queue_->close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  RendezvousReceiver(const RendezvousReceiver&) = delete;
  RendezvousReceiver& operator=(const RendezvousReceiver&) = delete;
  ~RendezvousReceiver() {
    if (queue_) queue_->close();
  }

  std::optional<T> recv() const { return queue_->recv(); }
  // Wakes a receiver blocked in recv() from another thread; later sends are refused.
  void close() const { queue_->close(); }
  std::size_t waiting_receivers() const { return queue_->waiting_receivers(); }

 private:
  std::shared_ptr<RendezvousQueue<T>> queue_;
};

template <class T>
std::pair<RendezvousSender<T>, RendezvousReceiver<T>> rendezvous_channel() {
  auto queue = std::make_shared<RendezvousQueue<T>>();
  return {RendezvousSender<T>(queue), RendezvousReceiver<T>(std::move(queue))};
}

}  // namespace lyr
