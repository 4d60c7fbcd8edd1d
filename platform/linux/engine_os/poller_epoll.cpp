// The poller's readiness queue on Linux: epoll, level-triggered, readability only (hang-up and
// error come regardless).

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "channel/poller.hpp"

namespace lyr::channel {

// Wraps one epoll descriptor: callers register descriptors under a 64-bit token, and a wait copies
// the ready ones, each with its token, into the caller's vector. The buffer that epoll_wait fills
// belongs to the poller and is reused between calls, so two threads must not wait on one poller at
// once.
struct Poller::Os {
  UniqueFd epoll;
  // What epoll_wait fills; grows to the largest capacity a caller asked for, once.
  std::vector<epoll_event> ready;
};

Poller::Poller(std::unique_ptr<Os> os) : os_(std::move(os)) {}
Poller::Poller(Poller&&) noexcept = default;
Poller& Poller::operator=(Poller&&) noexcept = default;
Poller::~Poller() = default;

Result<Poller> Poller::new_() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return Error::from_errno(errno, "epoll_create1");
  return Poller(std::make_unique<Os>(Os{std::move(epoll), {}}));
}

int Poller::fd() const {
  return os_->epoll.get();
}

Status Poller::add_any(int fd, std::uint64_t token) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = token;
  if (::epoll_ctl(os_->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return Error::from_errno(errno, "epoll_ctl");
  }
  return {};
}

Status Poller::remove(int fd) {
  if (::epoll_ctl(os_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) {
    return Error::from_errno(errno, "epoll_ctl");
  }
  return {};
}

Status Poller::wait_any(std::vector<PollEvent>& events, int timeout_ms) {
  // The vector's capacity, not its size, limits the batch: an empty vector with 64 reserved takes
  // up to 64 events. The floor of 1 is needed because epoll_wait fails with EINVAL when maxevents
  // is zero.
  const std::size_t room = std::max<std::size_t>(events.capacity(), 1);
  std::vector<epoll_event>& ready = os_->ready;
  if (ready.size() < room) ready.resize(room);
  const int n = ::epoll_wait(os_->epoll.get(), ready.data(), static_cast<int>(room), timeout_ms);
  if (n < 0) {
    // Saved before anything else can overwrite errno. A wait interrupted by a signal also ends
    // here, as an EINTR error with no events.
    const int err = errno;
    events.clear();
    return Error::from_errno(err, "epoll_wait");
  }
  // Within the caller's capacity this never allocates.
  events.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint32_t flags = ready[i].events;
    events[i] = PollEvent{ready[i].data.u64, (flags & EPOLLIN) != 0, (flags & EPOLLOUT) != 0,
                          (flags & (EPOLLHUP | EPOLLRDHUP)) != 0, (flags & EPOLLERR) != 0};
  }
  return {};
}

}  // namespace lyr::channel
