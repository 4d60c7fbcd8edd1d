#pragma once
// The connections our listener accepted that have not yet sent one valid frame. Anyone who can
// reach the listener can open them, so they are bounded in number (past the cap a new one pushes
// out the oldest, which has had the longest time to speak) and in time (the reader closes one
// that stays silent). Outgoing connections are ours and never pending.
//
// Thread-safe: the accept loop adds, each connection's reader removes its own.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace lyr::channel {

class TcpConnection;

struct TcpLimits {
  // A peer's punch connect and the server send their first frame at once, so only idle or
  // hostile connections stay pending for long; 64 leaves room for many peers punching at once.
  std::size_t max_pending = 64;
  // Far above any round trip a first frame needs, far below what lets idle ones pile up.
  std::chrono::milliseconds pending_timeout{std::chrono::seconds(10)};
};

class TcpPendingSet {
 public:
  explicit TcpPendingSet(std::size_t cap) : cap_(cap) {}

  // Adds a new connection; returns the one pushed out to make room (none while below the cap).
  std::shared_ptr<TcpConnection> add(const std::shared_ptr<TcpConnection>& connection);
  // Forgets `connection` (it sent a valid frame, or it ended).
  void remove(const TcpConnection* connection);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t cap_;
  std::deque<std::weak_ptr<TcpConnection>> pending_;  // oldest first
};

}  // namespace lyr::channel
