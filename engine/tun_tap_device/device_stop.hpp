#pragma once
// The stop handle of one TUN session, shared by the session manager and the session's read loop.
// The loop installs the action that detaches it from the engine's stop manager (which shuts the
// device down and so ends the read); the manager runs it and waits for the loop's stopped flag.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace lyr::tun_tap_device {

class DeviceStop {
 public:
  DeviceStop() : state_(std::make_shared<State>()) {}

  // Runs the installed action, at most once over all calls; nothing while none is installed.
  void stop() const;
  // The read loop's side.
  void set_stop_action(std::function<void()> action) const;
  void set_stopped() const;

  bool is_stopped() const;
  // True once the stopped flag is set; false after `limit`.
  bool wait_stopped(std::chrono::milliseconds limit) const;

 private:
  struct State {
    std::mutex action_mutex;
    std::function<void()> action;
    // The flag is read under its own mutex so that waiting needs no polling.
    mutable std::mutex stopped_mutex;
    std::condition_variable stopped_changed;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace lyr::tun_tap_device
