#pragma once
// A Notifier that records every notification, or refuses them all when told to, or holds every
// show (as libnotify does for up to 25 s when the daemon does not answer) until released.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifier.hpp"

namespace vek::test {

class RecordingNotifier : public Notifier {
 public:
  using Shown = std::pair<std::string, std::string>;  // title, body

  lyr::Status show(std::string_view title, std::string_view body) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    // Bounded: a test that forgets to release still ends.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    ++ended_;
    changed_.notify_all();
    if (failure_) return lyr::Error(*failure_);
    shown_.emplace_back(title, body);
    return lyr::ok();
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Wait (at most 5 s) until show() has begun, or ended, `n` times in all; false when not.
  bool wait_for_started(std::size_t n) { return wait_for(started_, n); }
  bool wait_for_ended(std::size_t n) { return wait_for(ended_, n); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> failure_;
  bool held_ = false;
  std::size_t started_ = 0;
  std::size_t ended_ = 0;
  std::vector<Shown> shown_;

  bool wait_for(const std::size_t& count, std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count >= n; });
  }
};

}  // namespace vek::test
