/*
 * Holds waiting connections by weak reference under one mutex, so being listed never keeps one
 * alive, and hands an evicted one back to the caller without closing it.
 */
#include "channel/tcp_pending.hpp"

#include <algorithm>

namespace lyr::channel {

std::shared_ptr<TcpConnection> TcpPendingSet::add(
    const std::shared_ptr<TcpConnection>& connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });
  std::shared_ptr<TcpConnection> pushed_out;
  // An entry can expire after the sweep above, so popping goes on until a live one comes out or
  // there is room.
  while (!pending_.empty() && pending_.size() >= cap_) {
    pushed_out = pending_.front().lock();
    pending_.pop_front();
    if (pushed_out) break;
  }
  pending_.push_back(connection);
  return pushed_out;
}

void TcpPendingSet::remove(const TcpConnection* connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [connection](const auto& weak) {
    const auto held = weak.lock();
    return !held || held.get() == connection;
  });
}

std::size_t TcpPendingSet::size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace lyr::channel
