#pragma once
// The connected server's details, kept from a successful connect until the connection ends,
// because the catalog request needs its address, API port, token and password. Copies of the
// store share one slot; its mutex is held only to copy, replace or clear the session. The token
// and password are secrets: never log a session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vek {

struct ConnectedServerSession {
  std::string server_id;
  std::string server_name;
  std::string server_ip;
  std::uint16_t server_api_port = 0;
  std::string token;
  std::string password;

  bool operator==(const ConnectedServerSession&) const = default;
};

class ConnectedServerSessionStore {
 public:
  ConnectedServerSessionStore();

  std::optional<ConnectedServerSession> get() const;
  void set(ConnectedServerSession session);
  void clear();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace vek
