#pragma once
// The part of the configuration that the packet handlers and maintenance tasks need; each owner
// holds its own copy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/ipv4_addr.hpp"
#include "util/socket.hpp"

namespace lyr::handle {

struct BaseConfigInfo {
  std::string name;
  std::string token;
  std::optional<Ipv4Addr> ip;
  std::optional<std::array<std::uint8_t, 16>> client_secret_hash;
  bool server_secret = false;
  std::string device_id;
  std::string server_addr;
  std::vector<std::string> name_servers;
  std::uint32_t mtu = 1420;
  std::optional<std::string> device_name;
  bool allow_wire_guard = false;
  LocalInterface default_interface;

  // Every field in order; the token, the device id and the secret hash are masked.
  std::string debug_text() const;
};

}  // namespace lyr::handle
