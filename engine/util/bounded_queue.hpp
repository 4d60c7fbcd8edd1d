#pragma once
// A bounded many-producer, one-consumer queue. Producers never wait: a full or closed queue
// refuses the item. The consumer waits with or without a time limit and closes the queue when it
// goes away, after which every send is refused.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace lyr {

template <class T>
class BoundedQueue {
 public:
  enum class SendResult { Sent, Full, Closed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // A refused item is destroyed after the lock is released, so its destructor may send again.
  SendResult try_send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return SendResult::Sent;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits for an item; none only when the queue is closed.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // Waits for an item until the deadline; none at the deadline or when the queue is closed.
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // Refuses every later send and discards what is waiting (outside the lock: an item's
  // destructor may try to send).
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    ready_.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace lyr
