#pragma once
// A wake-up signal between threads that pollers can wait on: a descriptor that turns readable
// once signalled and stays readable until drained. Signals before a drain coalesce into one;
// any thread may signal. The body for each system is in platform/<os>/engine_os/.
//
//   LYR_TRY_ASSIGN(WakeEvent event, WakeEvent::new_());
//   LYR_TRY(event.signal());     // from any thread: event.fd() polls readable
//   LYR_TRY(event.drain());      // the waiting side, after it woke: not readable again

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace lyr {

class WakeEvent {
 public:
  // Both descriptors are non-blocking and close-on-exec.
  static Result<WakeEvent> new_();

  // `wait_fd` is what pollers watch; `signal_fd` is written to signal, or empty when one
  // descriptor does both.
  explicit WakeEvent(UniqueFd wait_fd, UniqueFd signal_fd = {})
      : wait_fd_(std::move(wait_fd)), signal_fd_(std::move(signal_fd)) {}

  // Makes fd() readable; an event that is readable already stays so.
  Status signal() const;
  // Reads fd() back to not-readable.
  Status drain() const;

  int fd() const { return wait_fd_.get(); }

 private:
  int signal_target() const { return signal_fd_ ? signal_fd_.get() : wait_fd_.get(); }

  UniqueFd wait_fd_;
  UniqueFd signal_fd_;
};

}  // namespace lyr
