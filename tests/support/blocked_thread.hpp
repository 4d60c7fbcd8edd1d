#pragma once
// Tells when a thread of this process sits in poll(), so a test can act on a read that is
// really blocked instead of guessing with a sleep.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace lyr::test {

// Records the calling thread's id; another thread waits for it with wait_until_in_poll.
struct ThreadId {
  std::atomic<pid_t> tid{0};
  void set_current() { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }
};

inline bool in_poll(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(f >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// True once the thread is in poll(); false after `limit`.
inline bool wait_until_in_poll(const ThreadId& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t tid = id.tid.load();
    if (tid != 0 && in_poll(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Runs a function when the scope ends; tests use it to wake a reader that a fault left blocked,
// so that a failing test still ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace lyr::test
