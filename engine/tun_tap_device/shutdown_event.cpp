#include "tun_tap_device/shutdown_event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace lyr::tun_tap_device {

namespace {
Error shut_down_error() {
  return Error("device shut down");
}
}  // namespace

Result<ShutdownEvent> ShutdownEvent::new_() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Error::from_errno(errno, "eventfd");
  return ShutdownEvent(std::move(fd));
}

Status ShutdownEvent::trigger() const {
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return ok();
    // A full counter is still readable: the event stays triggered.
    if (errno == EAGAIN) return ok();
    if (errno != EINTR) return Error::from_errno(errno, "eventfd write");
  }
}

Result<short> ShutdownEvent::wait(int fd, short events) const {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {fd, events, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "poll");
    }
    if (fds[0].revents != 0) return shut_down_error();
    if ((fds[1].revents & POLLNVAL) != 0) return Error::from_errno(EBADF, "poll");
    if (fds[1].revents != 0) return fds[1].revents;
  }
}

}  // namespace lyr::tun_tap_device
