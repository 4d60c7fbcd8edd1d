#pragma once
// The client's one asynchronous run time, shared by every service and command body.
//
// - Workers: a few threads running one io_context; they run short tasks (spawn) and the steps of
//   repeating timer tasks (spawn_repeating). Nothing posted there may block for long.
// - Blocking pool: a fixed thread pool for calls that block (engine creation and stop, HTTP,
//   processes, command bodies). A blocking job spawned from a pool thread runs inline on that
//   thread, so a command body that waits for a nested job can never starve the pool.
//
// No exception leaves a task: it is logged and dropped (a blocking job's caller sees it as a
// join failure). shutdown() (also run by the destructor) stops the workers, lets the blocking
// jobs that already started finish, drops the queued ones (their callers see a join failure)
// and joins every thread. Every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

namespace asio {
class io_context;
}  // namespace asio

namespace vek {

// The outcome of one blocking job. join() waits for it; its error means the job did not run to
// its end (it threw, or the run time shut down before it started), never the job's own result.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<lyr::Result<T>> future) : future_(std::move(future)) {}
  lyr::Result<T> join() { return future_.get(); }
  // True when join() would not block.
  bool ready() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<lyr::Result<T>> future_;
};

// A repeating task on the workers. abort() keeps it from running another step (a step already
// running finishes) and releases what the step holds. Dropping the handle leaves the task running.
class RepeatingTask {
 public:
  struct Control;
  RepeatingTask() = default;
  explicit RepeatingTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  void abort() const;
  // True once the task has ended (step asked to end, aborted, or the run time shut down).
  bool finished() const;

 private:
  std::shared_ptr<Control> control_;
};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 2;
    std::size_t blocking_threads = 16;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a short task on a worker.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F job);

  // Runs `job` on the blocking pool as a task of its own that nobody waits for: it is always
  // queued, never run in place, so the caller goes on at once even on a pool thread (a command
  // that starts the shutdown answers first). An exception is logged and dropped; at shutdown a
  // job not yet started is dropped.
  void spawn_blocking_detached(std::function<void()> job);

  // Runs `step` on a worker now and then `period` after each step ends, until it returns false
  // or the task is aborted. Steps never overlap.
  RepeatingTask spawn_repeating(std::chrono::milliseconds period, std::function<bool()> step);

  // The workers' io_context, for services that need their own timers or sockets.
  asio::io_context& io_context();

  void shutdown();

 private:
  void post_blocking(std::function<void()> job);
  static lyr::Error job_failure(std::exception_ptr failure);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace runtime_detail {

// Owns a blocking job until it ran; a job destroyed unrun tells its waiter so.
template <class T, class F>
struct BlockingJob {
  BlockingJob(F f, std::promise<lyr::Result<T>> p) : job(std::move(f)), promise(std::move(p)) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() {
    if (!settled) promise.set_value(lyr::Error("blocking job was cancelled before it ran"));
  }
  void settle(lyr::Result<T> outcome) {
    settled = true;
    promise.set_value(std::move(outcome));
  }

  F job;
  std::promise<lyr::Result<T>> promise;
  bool settled = false;
};

}  // namespace runtime_detail

template <class F>
JoinHandle<std::invoke_result_t<F&>> Runtime::spawn_blocking(F job) {
  using T = std::invoke_result_t<F&>;
  std::promise<lyr::Result<T>> promise;
  JoinHandle<T> handle(promise.get_future());
  auto state =
      std::make_shared<runtime_detail::BlockingJob<T, F>>(std::move(job), std::move(promise));
  post_blocking([state] {
    try {
      if constexpr (std::is_void_v<T>) {
        state->job();
        state->settle(lyr::Result<void>());
      } else {
        state->settle(lyr::Result<T>(state->job()));
      }
    } catch (...) {
      state->settle(job_failure(std::current_exception()));
    }
  });
  return handle;
}

}  // namespace vek
