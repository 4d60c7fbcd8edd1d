/*
 * Test doubles for the two interfaces through which the shell reaches the desktop. Calls are
 * recorded in public members under a mutex, because commands may run on other threads than the
 * test. A test sets window_exists or the refused texts beforehand, runs a command, and then reads
 * the records, using FakeApp::wait_for() where the effect comes later.
 */
#pragma once
// An AppHandle that records what the shell asks of the window, and an Opener that records the
// texts it is given (failing on chosen ones).

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_app.hpp"
#include "platform/opener.hpp"

namespace vek::test {

class FakeApp : public AppHandle {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }
  bool minimize_main_window() override {
    std::lock_guard lock(mutex_);
    // Counted even when window_exists is false; only the returned value tells the difference.
    ++minimized;
    return window_exists;
  }
  bool show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown;
    return window_exists;
  }
  lyr::Status request_close_main_window() override {
    std::lock_guard lock(mutex_);
    // A request without a window is refused and not counted.
    if (!window_exists) return lyr::Error("主窗口不存在", lyr::ErrorKind::NotFound);
    ++close_requests;
    return lyr::ok();
  }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exits.push_back(status);
    changed_.notify_all();
  }
  // Waits until `done` holds (checked under the lock), at most two seconds.
  template <class Pred>
  bool wait_for(Pred done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return done(*this); });
  }

  bool window_exists = true;
  int minimized = 0;
  int shown = 0;
  int close_requests = 0;
  std::vector<int> exits;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class RecordingOpener : public Opener {
 public:
  explicit RecordingOpener(std::set<std::string> failing = {}) : failing_(std::move(failing)) {}
  lyr::Status open(std::string_view target) override {
    std::lock_guard lock(mutex_);
    // A refused text is not added to opened, so the list holds successful calls only.
    if (failing_.count(std::string(target)) != 0) {
      return lyr::Error("no handler for " + std::string(target));
    }
    opened.emplace_back(target);
    return lyr::ok();
  }
  std::vector<std::string> opened;

 private:
  std::mutex mutex_;
  std::set<std::string> failing_;
};

}  // namespace vek::test
