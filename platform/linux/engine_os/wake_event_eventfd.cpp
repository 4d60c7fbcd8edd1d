// WakeEvent on an eventfd: one descriptor, a counter that is readable while non-zero.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/wake_event.hpp"

namespace lyr {

Result<WakeEvent> WakeEvent::new_() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Error::from_errno(errno, "eventfd");
  return WakeEvent(std::move(fd));
}

Status WakeEvent::signal() const {
  const std::uint64_t one = 1;
  while (::write(signal_target(), &one, sizeof one) < 0) {
    // The counter is full only if nobody drained it for 2^64 - 2 signals: it is readable anyway.
    if (errno == EAGAIN) return {};
    if (errno != EINTR) return Error::from_errno(errno, "eventfd write");
  }
  return {};
}

Status WakeEvent::drain() const {
  std::uint64_t count = 0;
  for (;;) {
    if (::read(fd(), &count, sizeof count) >= 0) continue;
    if (errno == EAGAIN) return {};
    if (errno != EINTR) return Error::from_errno(errno, "eventfd read");
  }
}

}  // namespace lyr
