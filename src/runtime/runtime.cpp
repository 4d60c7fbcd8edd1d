#include "runtime/runtime.hpp"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace vek {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::runtime");

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs a task body; an exception is logged and dropped. Returns false when it threw.
template <class F>
bool run_guarded(const char* what, F&& body) {
  try {
    std::forward<F>(body)();
    return true;
  } catch (...) {
    kLog.error("{} failed: {}", what, describe(std::current_exception()));
    return false;
  }
}

}  // namespace

// Shared between a repeating task's handle and its running body.
struct RepeatingTask::Control {
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::function<void()> cancel_wait;  // wakes a pending wait early; empty once finished
};

namespace {

struct RepeatingBody : std::enable_shared_from_this<RepeatingBody> {
  RepeatingBody(asio::io_context& io, std::chrono::milliseconds p, std::function<bool()> s,
                std::shared_ptr<RepeatingTask::Control> c)
      : strand(asio::make_strand(io)),
        timer(strand),
        period(p),
        step(std::move(s)),
        control(std::move(c)) {}

  void run_step() {
    if (control->aborted.load()) return finish();
    bool again = false;
    if (!run_guarded("repeating task", [&] { again = step(); })) again = false;
    if (!again || control->aborted.load()) return finish();
    timer.expires_after(period);
    timer.async_wait(asio::bind_executor(
        strand, [self = shared_from_this()](std::error_code) { self->run_step(); }));
  }

  void finish() {
    {
      std::lock_guard lock(control->mutex);
      control->cancel_wait = nullptr;
    }
    step = nullptr;  // lets go of what the step captured
    control->finished.store(true);
  }

  ~RepeatingBody() {
    // Dropped unrun at shutdown: the handle must still see the end.
    if (!control->finished.load()) {
      std::lock_guard lock(control->mutex);
      control->cancel_wait = nullptr;
      control->finished.store(true);
    }
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::chrono::milliseconds period;
  std::function<bool()> step;
  std::shared_ptr<RepeatingTask::Control> control;
};

}  // namespace

void RepeatingTask::abort() const {
  if (!control_) return;
  control_->aborted.store(true);
  std::function<void()> cancel;
  {
    std::lock_guard lock(control_->mutex);
    cancel = control_->cancel_wait;
  }
  if (cancel) cancel();
}

bool RepeatingTask::finished() const {
  return !control_ || control_->finished.load();
}

struct Runtime::Impl {
  explicit Impl(Options options) : work(asio::make_work_guard(io)) {
    pool.emplace(std::max<std::size_t>(1, options.blocking_threads));
    const std::size_t count = std::max<std::size_t>(1, options.workers);
    for (std::size_t i = 0; i < count; ++i) {
      workers.emplace_back([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            kLog.error("runtime worker: {}", describe(std::current_exception()));
          }
        }
      });
    }
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Emptied at shutdown, under the exclusive lock, once its threads are joined.
  std::shared_mutex pool_mutex;
  std::optional<asio::thread_pool> pool;
  std::vector<std::thread> workers;
  std::once_flag shutdown_once;
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->io, [task = std::move(task)] { run_guarded("task", task); });
}

RepeatingTask Runtime::spawn_repeating(std::chrono::milliseconds period,
                                       std::function<bool()> step) {
  auto control = std::make_shared<RepeatingTask::Control>();
  auto body = std::make_shared<RepeatingBody>(impl_->io, period, std::move(step), control);
  {
    std::weak_ptr<RepeatingBody> weak = body;
    std::lock_guard lock(control->mutex);
    control->cancel_wait = [weak] {
      if (auto alive = weak.lock()) {
        asio::post(alive->strand, [alive] { alive->timer.cancel(); });
      }
    };
  }
  asio::post(body->strand, [body] { body->run_step(); });
  return RepeatingTask(std::move(control));
}

void Runtime::spawn_blocking_detached(std::function<void()> job) {
  std::shared_lock lock(impl_->pool_mutex);
  if (!impl_->pool) return;
  // post, not dispatch: queued even when called on a pool thread.
  asio::post(*impl_->pool, [job = std::move(job)] { run_guarded("detached blocking job", job); });
}

asio::io_context& Runtime::io_context() {
  return impl_->io;
}

void Runtime::post_blocking(std::function<void()> job) {
  std::shared_lock lock(impl_->pool_mutex);
  if (!impl_->pool) return;  // shut down: the dropped job tells its waiter
  // dispatch: inline when already on a pool thread (see the header).
  asio::dispatch(*impl_->pool, std::move(job));
}

lyr::Error Runtime::job_failure(std::exception_ptr failure) {
  std::string text = describe(std::move(failure));
  kLog.error("blocking job failed: {}", text);
  return lyr::Error("blocking job failed: " + text);
}

void Runtime::shutdown() {
  std::call_once(impl_->shutdown_once, [this] {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers) {
      if (worker.joinable()) worker.join();
    }
    // Jobs already running finish; queued ones are dropped with the pool, which tells their
    // waiters at once.
    impl_->pool->stop();
    impl_->pool->join();
    std::unique_lock lock(impl_->pool_mutex);
    impl_->pool.reset();
  });
}

}  // namespace vek
