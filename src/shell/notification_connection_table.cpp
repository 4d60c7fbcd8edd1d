#include "shell/notification_connection_table.hpp"

#include "shell/notification_connection.hpp"

namespace vek::notification_listener {
namespace {

// Which connection goes first when room is needed: lower goes first; -1 never. A source that may
// not post gets nothing but a refusal, so its connections all go before any of a peer that may:
// hosts that can only be refused never push out a tap by opening connections faster than it
// is read.
int eviction_rank(Phase phase, bool may_post) {
  const int refused_first = may_post ? 3 : 0;
  switch (phase) {
    case Phase::closing:
      return refused_first;
    case Phase::idle:
      return refused_first + 1;
    case Phase::reading:
      return refused_first + 2;
    default:
      return -1;
  }
}

}  // namespace

bool ConnectionTable::make_room(const std::string& source, std::size_t max_connections,
                                std::size_t max_per_source) {
  const auto it = per_source_.find(source);
  if (it != per_source_.end() && it->second >= max_per_source && !evict(&source)) {
    return false;
  }
  return connections_.size() < max_connections || evict(nullptr);
}

void ConnectionTable::add(const std::shared_ptr<Connection>& connection) {
  connection->position = connections_.insert(connections_.end(), connection);
  ++per_source_[connection->peer];
}

void ConnectionTable::remove(Connection& connection) {
  const auto it = per_source_.find(connection.peer);
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  connections_.erase(connection.position);
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::list(bool idle_only) const {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& connection : connections_) {
    if (!idle_only || connection->phase == Phase::idle) out.push_back(connection);
  }
  return out;
}

bool ConnectionTable::evict(const std::string* source) {
  std::shared_ptr<Connection> victim;
  int victim_rank = -1;
  for (const auto& connection : connections_) {
    if (source && connection->peer != *source) continue;
    const int rank = eviction_rank(connection->phase, connection->may_post);
    if (rank >= 0 && (victim_rank < 0 || rank < victim_rank)) {
      victim = connection;
      victim_rank = rank;
      if (rank == 0) break;
    }
  }
  if (!victim) return false;
  victim->close();
  return true;
}

}  // namespace vek::notification_listener
