/*
 * Signals stop to the listener and creates the shared notifier handle.
 */
#include "channel/accept_notify.hpp"

namespace lyr::channel {

// The flag is stored before the wake, so it stays set even if waking fails.
Status AcceptNotifyInner::stop() {
  state_.store(kStop);
  return waker_->wake();
}

AcceptNotify AcceptNotify::new_(std::shared_ptr<Waker> waker) {
  return AcceptNotify(std::make_shared<AcceptNotifyInner>(std::move(waker)));
}

}  // namespace lyr::channel
