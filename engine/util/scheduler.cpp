#include "util/scheduler.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/bounded_queue.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace lyr {
namespace {

const log::Logger kLog("lyr::util::scheduler");

struct DelayedTask {
  Scheduler::Clock::time_point deadline;
  Scheduler::Task task;
};
// A queue message: a task, or (without one) a stop request.
struct Op {
  static Op stop() { return Op{}; }
  bool is_stop() const { return !delayed.task; }
  DelayedTask delayed;
};

// The std heap functions keep the greatest element on top; "later is less" puts the earliest
// deadline there.
bool later(const DelayedTask& a, const DelayedTask& b) {
  return a.deadline > b.deadline;
}

void run_task(Scheduler& self, Scheduler::Task& task) {
  try {
    if (auto status = task(self); !status) {
      kLog.error("scheduled task failed: {}", status.error().to_string());
    }
  } catch (const std::exception& e) {
    kLog.error("scheduled task failed: {}", e.what());
  } catch (...) {
    kLog.error("scheduled task failed: unknown exception");
  }
}

}  // namespace

struct Scheduler::State {
  BoundedQueue<Op> queue{kQueueCapacity};
  std::atomic<bool> stopped{false};
  std::thread thread;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The last handle goes away once the thread has left its loop (the thread holds a handle until
  // then), so joining here waits only for the thread's last instructions.
  ~State() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

namespace {

// Moves a task onto the heap; false for a stop request.
bool take(Op op, std::vector<DelayedTask>& heap) {
  if (op.is_stop()) return false;
  heap.push_back(std::move(op.delayed));
  std::push_heap(heap.begin(), heap.end(), later);
  return true;
}

// New messages are looked at only when nothing is due: tasks already due run back to back, in
// deadline order, first.
void run_loop(Scheduler& self, BoundedQueue<Op>& queue, const std::atomic<bool>& stopped,
              std::vector<DelayedTask>& heap) {
  for (;;) {
    while (auto op = queue.try_recv()) {
      if (!take(std::move(*op), heap)) return;
    }
    if (heap.empty()) {
      // The stop request may have found the queue full; the flag is set before it is sent.
      if (stopped.load(std::memory_order_acquire)) return;
      auto op = queue.recv();
      if (!op || !take(std::move(*op), heap)) return;
    }
    while (!heap.empty()) {
      if (stopped.load(std::memory_order_acquire)) return;
      const auto deadline = heap.front().deadline;
      if (Scheduler::Clock::now() < deadline) {
        auto op = queue.recv_until(deadline);
        if (op ? !take(std::move(*op), heap) : queue.closed()) return;
        continue;
      }
      std::pop_heap(heap.begin(), heap.end(), later);
      DelayedTask due = std::move(heap.back());
      heap.pop_back();
      run_task(self, due.task);
    }
  }
}

}  // namespace

Result<Scheduler> Scheduler::new_(const StopManager& stop_manager) {
  Scheduler scheduler(std::make_shared<State>());
  auto worker = stop_manager.add_listener("Scheduler", [self = scheduler] {
    self.state_->stopped.store(true, std::memory_order_release);
    // Never wait for room here: the manager's lock is held and the scheduler thread (maybe this
    // very thread) may need it. The flag alone ends the loop at its next turn.
    self.state_->queue.try_send(Op::stop());
  });
  if (!worker) return std::move(worker).error();
  try {
    scheduler.state_->thread = std::thread(&Scheduler::thread_main, scheduler, std::move(*worker));
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "Scheduler");
  }
  return scheduler;
}

bool Scheduler::timeout_task(Clock::duration delay, Task task) const {
  if (state_->stopped.load(std::memory_order_acquire)) {
    kLog.error("定时任务执行停止");
    return false;
  }
  const auto deadline = Clock::now() + delay;
  switch (state_->queue.try_send(Op{DelayedTask{deadline, std::move(task)}})) {
    case BoundedQueue<Op>::SendResult::Sent:
      return true;
    case BoundedQueue<Op>::SendResult::Full:
      kLog.error("定时任务队列达到上限");
      return false;
    case BoundedQueue<Op>::SendResult::Closed:
      kLog.error("定时任务执行停止 通道关闭");
      return false;
  }
  return false;
}

void Scheduler::close_queue() const {
  state_->queue.close();
}

void Scheduler::thread_main(Scheduler self, Worker worker) {
  set_current_thread_name("Scheduler");
  {
    std::vector<DelayedTask> heap;
    try {
      heap.reserve(kQueueCapacity);
      run_loop(self, self.state_->queue, self.state_->stopped, heap);
    } catch (const std::exception& e) {
      kLog.error("scheduler loop failed: {}", e.what());
    } catch (...) {
      kLog.error("scheduler loop failed: unknown exception");
    }
    // Closed before the waiting tasks are dropped, so a task's destructor cannot queue anew.
    self.close_queue();
  }
  self.state_->stopped.store(true, std::memory_order_release);
  // Any end of this thread stops the whole engine.
  std::move(worker).stop_all();
}

}  // namespace lyr
