#pragma once
// A one-way shutdown signal for device reads. A read on a TUN descriptor does not return when the
// link goes down or the descriptor is closed elsewhere, so device reads wait on the data
// descriptor and on this wake event together; triggering it wakes every waiting and later read.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.hpp"
#include "util/wake_event.hpp"

namespace lyr::tun_tap_device {

class ShutdownEvent {
 public:
  static Result<ShutdownEvent> new_();

  // Idempotent; safe from any thread.
  Status trigger() const;

  // Waits until `fd` reports one of `events` (poll flags); interrupted waits are resumed. Fails
  // once the event is triggered, and when `fd` itself is invalid.
  Result<short> wait(int fd, short events) const;

  // Runs `attempt` (one non-blocking call returning a count, or -1 with errno) on `fd` until it
  // gives a count; interrupted and would-block calls wait for `events` and try again. A read
  // waits first, so that it fails after a shutdown even while packets keep arriving.
  enum class Order { WaitFirst, TryFirst };
  template <class Attempt>
  Result<std::size_t> retry_io(int fd, short events, Order order, std::string_view what,
                               Attempt attempt) const {
    bool wait_now = order == Order::WaitFirst;
    for (;;) {
      if (wait_now) LYR_TRY(wait(fd, events));
      const ssize_t n = attempt();
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::from_errno(errno, what);
      }
      wait_now = errno != EINTR || order == Order::WaitFirst;
    }
  }

 private:
  explicit ShutdownEvent(WakeEvent event) : event_(std::move(event)) {}
  // Never drained: once signalled it stays readable.
  WakeEvent event_;
};

}  // namespace lyr::tun_tap_device
