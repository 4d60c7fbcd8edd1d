/*
 * Holds a one-shot action and a stopped flag, each under its own mutex, so waiting for the flag
 * never contends with a running action.
 */
#include "tun_tap_device/device_stop.hpp"

#include <utility>

namespace lyr::tun_tap_device {

void DeviceStop::stop() const {
  std::lock_guard lock(state_->action_mutex);
  auto action = std::exchange(state_->action, nullptr);
  // Runs with action_mutex held, so the action must not call stop() or set_stop_action() on this
  // handle.
  if (action) action();
}

void DeviceStop::set_stop_action(std::function<void()> action) const {
  std::lock_guard lock(state_->action_mutex);
  state_->action = std::move(action);
}

void DeviceStop::set_stopped() const {
  {
    std::lock_guard lock(state_->stopped_mutex);
    state_->stopped = true;
  }
  state_->stopped_changed.notify_all();
}

bool DeviceStop::is_stopped() const {
  std::lock_guard lock(state_->stopped_mutex);
  return state_->stopped;
}

bool DeviceStop::wait_stopped(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->stopped_mutex);
  return state_->stopped_changed.wait_for(lock, limit, [&] { return state_->stopped; });
}

}  // namespace lyr::tun_tap_device
