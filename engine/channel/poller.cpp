/*
 * Adds the waker's rules on top of the system's readiness queue: one waker per poller, token 0
 * kept for it, and its event drained inside wait.
 */
#include "channel/poller.hpp"

#include <fmt/format.h>

namespace lyr::channel {

std::string PollEvent::to_string() const {
  return fmt::format("Event {{ token: {}, readable: {}, writable: {}, hangup: {}, error: {} }}",
                     token, readable, writable, hangup, error);
}

Result<std::shared_ptr<Waker>> Waker::new_(Poller& poller) {
  if (poller.waker_) return Error("poller already has a waker", ErrorKind::InvalidInput);
  LYR_TRY_ASSIGN(WakeEvent event, WakeEvent::new_());
  auto waker = std::make_shared<Waker>(std::move(event));
  LYR_TRY(poller.add_any(waker->fd(), kToken));
  // Stored only once registration has succeeded, so after a failure new_ can be called again.
  poller.waker_ = waker;
  return waker;
}

Status Poller::add(int fd, std::uint64_t token) {
  if (token == Waker::kToken) return Error("token 0 belongs to the waker", ErrorKind::InvalidInput);
  return add_any(fd, token);
}

Status Poller::wait(std::vector<PollEvent>& events, int timeout_ms) {
  LYR_TRY(wait_any(events, timeout_ms));
  if (waker_) {
    for (const PollEvent& event : events) {
      // The wake event is level-triggered, so left undrained it would end the next wait at once.
      // Token 0 stays in `events` for the caller to see.
      if (event.token == Waker::kToken) return waker_->drain();
    }
  }
  return {};
}

}  // namespace lyr::channel
