#pragma once
// The device's virtual address, the server address in use and whether it is registered, in one
// cell that every engine thread reads (per packet) and a few write.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/ipv4_addr.hpp"
#include "util/socket_addr.hpp"

namespace lyr::handle {

enum class ConnectionStatus : std::uint8_t { Connecting = 0, Connected = 1 };
std::string_view to_string(ConnectionStatus status);

struct CurrentDeviceInfo {
  Ipv4Addr virtual_ip;
  Ipv4Addr virtual_netmask;
  Ipv4Addr virtual_gateway;
  Ipv4Addr virtual_network;
  Ipv4Addr broadcast_ip;
  SocketAddr connect_server;
  ConnectionStatus status = ConnectionStatus::Connecting;

  static CurrentDeviceInfo new0(const SocketAddr& connect_server);
  // A registered device: network and broadcast derived from the address and the netmask.
  void update(Ipv4Addr ip, Ipv4Addr netmask, Ipv4Addr gateway);
  // True when `addr` is the server: equal exactly, or same port and same IPv4 view
  // (an IPv6 ::a.b.c.d or ::ffff:a.b.c.d is viewed as a.b.c.d).
  bool is_server_addr(const SocketAddr& addr) const;
  std::string debug_text() const;

  bool operator==(const CurrentDeviceInfo&) const = default;
};

// Whole-record reads and writes. A small lock keeps every snapshot one consistent record; it is
// held only for the copy.
class CurrentDeviceCell {
 public:
  explicit CurrentDeviceCell(CurrentDeviceInfo initial) : info_(std::move(initial)) {}

  CurrentDeviceInfo load() const {
    std::lock_guard lock(mutex_);
    return info_;
  }
  void store(const CurrentDeviceInfo& info) {
    std::lock_guard lock(mutex_);
    info_ = info;
  }
  // Stores `desired` only when the cell still holds `expected`.
  bool compare_exchange(const CurrentDeviceInfo& expected, const CurrentDeviceInfo& desired) {
    std::lock_guard lock(mutex_);
    if (!(info_ == expected)) return false;
    info_ = desired;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  CurrentDeviceInfo info_;
};

using SharedCurrentDevice = std::shared_ptr<CurrentDeviceCell>;

// Replaces the status only; returns the record as stored.
CurrentDeviceInfo change_status(CurrentDeviceCell& cell, ConnectionStatus status);

}  // namespace lyr::handle

template <>
struct fmt::formatter<lyr::handle::ConnectionStatus> : fmt::formatter<std::string_view> {
  auto format(lyr::handle::ConnectionStatus s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lyr::handle::to_string(s), ctx);
  }
};
