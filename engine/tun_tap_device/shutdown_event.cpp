/*
 * Polls the wake event and the data descriptor together without a timeout, so a trigger from
 * another thread ends the wait.
 */
#include "tun_tap_device/shutdown_event.hpp"

#include <poll.h>

#include <cerrno>

namespace lyr::tun_tap_device {

namespace {
Error shut_down_error() {
  return Error("device shut down");
}
}  // namespace

Result<ShutdownEvent> ShutdownEvent::new_() {
  LYR_TRY_ASSIGN(WakeEvent event, WakeEvent::new_());
  return ShutdownEvent(std::move(event));
}

Status ShutdownEvent::trigger() const {
  return event_.signal();
}

Result<short> ShutdownEvent::wait(int fd, short events) const {
  for (;;) {
    pollfd fds[2] = {{event_.fd(), POLLIN, 0}, {fd, events, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "poll");
    }
    // Checked first, so shutdown wins even when the same poll also reports data.
    if (fds[0].revents != 0) return shut_down_error();
    if ((fds[1].revents & POLLNVAL) != 0) return Error::from_errno(EBADF, "poll");
    // POLLERR and POLLHUP come unrequested and also return, leaving the caller's next I/O call to
    // report the cause.
    if (fds[1].revents != 0) return fds[1].revents;
  }
}

}  // namespace lyr::tun_tap_device
