#include "channel/poller.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>

namespace lyr::channel {

Result<std::shared_ptr<Waker>> Waker::new_(Poller& poller) {
  if (poller.waker_) return Error("poller already has a waker", ErrorKind::InvalidInput);
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Error::from_errno(errno, "eventfd");
  auto waker = std::make_shared<Waker>(std::move(fd));
  LYR_TRY(poller.ctl(EPOLL_CTL_ADD, waker->fd(), kToken));
  poller.waker_ = waker;
  return waker;
}

Status Waker::wake() const {
  const std::uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0) {
    // The counter is full only if nobody drained it for 2^64 - 2 wakes: the poller is awake anyway.
    if (errno == EAGAIN) return {};
    if (errno != EINTR) return Error::from_errno(errno, "eventfd write");
  }
  return {};
}

Status Waker::drain() const {
  std::uint64_t count = 0;
  for (;;) {
    if (::read(fd_.get(), &count, sizeof count) >= 0) continue;
    if (errno == EAGAIN) return {};
    if (errno != EINTR) return Error::from_errno(errno, "eventfd read");
  }
}

Result<Poller> Poller::new_() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return Error::from_errno(errno, "epoll_create1");
  return Poller(std::move(epoll));
}

Status Poller::ctl(int op, int fd, std::uint64_t token) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_.get(), op, fd, &event) != 0) return Error::from_errno(errno, "epoll_ctl");
  return {};
}

Status Poller::add(int fd, std::uint64_t token) {
  if (token == Waker::kToken) return Error("token 0 belongs to the waker", ErrorKind::InvalidInput);
  return ctl(EPOLL_CTL_ADD, fd, token);
}

Status Poller::remove(int fd) {
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) {
    return Error::from_errno(errno, "epoll_ctl");
  }
  return {};
}

Status Poller::wait(std::vector<epoll_event>& events, int timeout_ms) {
  // Within the reserved capacity these resizes never allocate.
  events.resize(std::max<std::size_t>(events.capacity(), 1));
  const int n =
      ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
  if (n < 0) {
    const int err = errno;
    events.clear();
    return Error::from_errno(err, "epoll_wait");
  }
  events.resize(static_cast<std::size_t>(n));
  if (waker_) {
    for (const epoll_event& event : events) {
      if (event.data.u64 == Waker::kToken) return waker_->drain();
    }
  }
  return {};
}

}  // namespace lyr::channel
