/*
 * Guards one optional session with a mutex, so that copies of the store on different threads see
 * the same set and clear.
 */
#include "service_catalog/session_store.hpp"

#include <mutex>

namespace vek {

struct ConnectedServerSessionStore::Slot {
  mutable std::mutex mutex;
  std::optional<ConnectedServerSession> session;
};

ConnectedServerSessionStore::ConnectedServerSessionStore() : slot_(std::make_shared<Slot>()) {}

std::optional<ConnectedServerSession> ConnectedServerSessionStore::get() const {
  std::lock_guard lock(slot_->mutex);
  // Hands out a copy: the caller keeps a whole session even if clear runs straight after.
  return slot_->session;
}

void ConnectedServerSessionStore::set(ConnectedServerSession session) {
  std::lock_guard lock(slot_->mutex);
  slot_->session = std::move(session);
}

void ConnectedServerSessionStore::clear() {
  std::lock_guard lock(slot_->mutex);
  slot_->session.reset();
}

}  // namespace vek
