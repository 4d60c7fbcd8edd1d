#pragma once
// The open connections of the local notification server, oldest first, and how many each source
// address holds. When the server is full (in all, or for one source), a new connection pushes out
// the one that matters least: the oldest that is lingering, else idle, else still sending its
// request, taking those of sources that may not post first; a connection whose request is being
// answered is never pushed out. Used on the server's strand only.

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vek::notification_listener {

struct Connection;

class ConnectionTable {
 public:
  // True when a connection from `source` may join, after pushing out one if the server is full.
  bool make_room(const std::string& source, std::size_t max_connections,
                 std::size_t max_per_source);
  void add(const std::shared_ptr<Connection>& connection);
  void remove(Connection& connection);

  bool empty() const { return connections_.empty(); }
  // The connections now (closing one changes the table), only the idle ones when asked.
  std::vector<std::shared_ptr<Connection>> list(bool idle_only) const;

 private:
  // Closes the connection of `source` (any when null) that matters least; false when every one
  // is being answered.
  bool evict(const std::string* source);

  std::list<std::shared_ptr<Connection>> connections_;  // oldest first
  std::unordered_map<std::string, std::size_t> per_source_;
};

}  // namespace vek::notification_listener
