#pragma once
// The TCP channel's private asynchronous run time (standalone Asio, two worker threads) and the
// small pieces that join it to the rest of the engine: error and address conversion, the
// consumer side of an AsyncQueueState, and the one-shot stop signal of the "tcpChannel" thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "channel/async_queue.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"
#include "util/sockopt.hpp"

namespace lyr::channel {

class TcpRuntime {
 public:
  static constexpr std::size_t kWorkers = 2;

  // Starts the worker threads. `on_failure` runs (on the failing worker) when a task throws out
  // of the run time: that worker has stopped, and the task that threw is lost.
  static Result<std::unique_ptr<TcpRuntime>> new_(std::size_t workers = kWorkers,
                                                  std::function<void()> on_failure = {});
  TcpRuntime(const TcpRuntime&) = delete;
  TcpRuntime& operator=(const TcpRuntime&) = delete;
  ~TcpRuntime();

  asio::io_context& io() { return *io_; }

  // Stops the workers without waiting for the tasks, then drops every task: each connection,
  // loop and pending connect goes away, closing its socket. Not from a worker thread.
  void shutdown();

 private:
  TcpRuntime() = default;

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

using TcpStrand = asio::strand<asio::io_context::executor_type>;

Error from_asio(const asio::error_code& ec, std::string_view what);
asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr);
SocketAddr from_endpoint(const asio::ip::tcp::endpoint& endpoint);

// The consumer of an AsyncQueueState on the run time: waits for the queue's wake event through a
// duplicate of it. Dropping the waiter closes the queue, so producers learn the consumer is gone
// also when the run time is shut down under it.
template <class T>
class QueueWaiter {
 public:
  static Result<QueueWaiter> new_(const asio::any_io_executor& executor,
                                  std::shared_ptr<AsyncQueueState<T>> queue) {
    LYR_TRY_ASSIGN(UniqueFd dup, duplicate_fd(queue->event_fd()));
    asio::posix::stream_descriptor descriptor(executor);
    asio::error_code ec;
    descriptor.assign(dup.get(), ec);
    if (ec) return from_asio(ec, "assign");
    dup.release();
    return QueueWaiter(std::move(queue), std::move(descriptor));
  }

  QueueWaiter(QueueWaiter&&) noexcept = default;
  QueueWaiter& operator=(QueueWaiter&&) noexcept = default;
  ~QueueWaiter() {
    if (queue_) queue_->close();
  }

  typename AsyncQueueState<T>::Pop try_pop(T& out) { return queue_->try_pop(out); }
  template <class Enough>
  auto try_pop_some(std::span<T> out, Enough&& enough) {
    return queue_->try_pop_some(out, std::forward<Enough>(enough));
  }

  // Calls `handler(ok)` once the queue may have changed; ok is false when the wait was cancelled.
  template <class Handler>
  void async_wait(Handler&& handler) {
    descriptor_.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [this, h = std::forward<Handler>(handler)](const asio::error_code& ec) mutable {
          if (!ec) queue_->drain();
          h(!ec);
        });
  }

  void close() {
    queue_->close();
    asio::error_code ignored;
    descriptor_.close(ignored);
  }

 private:
  QueueWaiter(std::shared_ptr<AsyncQueueState<T>> queue, asio::posix::stream_descriptor descriptor)
      : queue_(std::move(queue)), descriptor_(std::move(descriptor)) {}

  std::shared_ptr<AsyncQueueState<T>> queue_;
  asio::posix::stream_descriptor descriptor_;
};

// One-shot signal: `wait` returns once the sender has sent or is gone.
class StopSignal {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (signal_) signal_->fire();
    }
    void send() const { signal_->fire(); }

   private:
    std::shared_ptr<StopSignal> signal_;
  };

  static std::pair<Sender, std::shared_ptr<StopSignal>> new_() {
    auto signal = std::make_shared<StopSignal>();
    return {Sender(signal), signal};
  }

  void wait() {
    std::unique_lock lock(mutex_);
    fired_cv_.wait(lock, [&] { return fired_; });
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  // What the sender does; also for the owner of the signal.
  void fire() {
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
    }
    fired_cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable fired_cv_;
  bool fired_ = false;
};

}  // namespace lyr::channel
