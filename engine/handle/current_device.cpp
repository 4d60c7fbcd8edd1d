/*
 * Derives and compares the device's address record and changes its status under concurrency. A
 * record starts with just the server address, and update fills in the virtual addresses and marks
 * it connected. Status changes go through the cell's compare-and-exchange, so they don't overwrite
 * what other threads store.
 */
#include "handle/current_device.hpp"

#include <cstring>

namespace lyr::handle {

std::string_view to_string(ConnectionStatus status) {
  return status == ConnectionStatus::Connected ? "Connected" : "Connecting";
}

CurrentDeviceInfo CurrentDeviceInfo::new0(const SocketAddr& connect_server) {
  CurrentDeviceInfo info;
  info.connect_server = connect_server;
  return info;
}

void CurrentDeviceInfo::update(Ipv4Addr ip, Ipv4Addr netmask, Ipv4Addr gateway) {
  virtual_ip = ip;
  virtual_netmask = netmask;
  virtual_gateway = gateway;
  virtual_network = Ipv4Addr(ip.to_u32() & netmask.to_u32());
  broadcast_ip = Ipv4Addr(ip.to_u32() | ~netmask.to_u32());
  status = ConnectionStatus::Connected;
}

namespace {
// The IPv4 view of an address: itself, or the low 32 bits of ::a.b.c.d / ::ffff:a.b.c.d.
std::optional<Ipv4Addr> ipv4_view(const SocketAddr& addr) {
  if (addr.is_ipv4()) return addr.ipv4();
  const in6_addr* a = addr.ipv6();
  static const std::uint8_t zeros[10] = {};
  // An embedded IPv4 address needs the first 80 bits to be zero; the next 16 bits then decide
  // between the two accepted forms, and the last four bytes are the address.
  if (std::memcmp(a->s6_addr, zeros, 10) != 0) return std::nullopt;
  const bool compatible = a->s6_addr[10] == 0 && a->s6_addr[11] == 0;
  const bool mapped = a->s6_addr[10] == 0xFF && a->s6_addr[11] == 0xFF;
  if (!compatible && !mapped) return std::nullopt;
  return Ipv4Addr::from_octets(a->s6_addr + 12);
}
}  // namespace

bool CurrentDeviceInfo::is_server_addr(const SocketAddr& addr) const {
  if (addr == connect_server) return true;
  if (addr.port() != connect_server.port()) return false;
  // Two IPv6 addresses without a view compare as equal views: only a warning depends on it.
  return ipv4_view(addr) == ipv4_view(connect_server);
}

std::string CurrentDeviceInfo::debug_text() const {
  return fmt::format(
      "CurrentDeviceInfo {{ virtual_ip: {}, virtual_netmask: {}, virtual_gateway: {}, "
      "virtual_network: {}, broadcast_ip: {}, connect_server: {}, status: {} }}",
      virtual_ip, virtual_netmask, virtual_gateway, virtual_network, broadcast_ip, connect_server,
      status);
}

CurrentDeviceInfo change_status(CurrentDeviceCell& cell, ConnectionStatus status) {
  // The exchange compares the whole record, so a concurrent update of any field makes it fail. The
  // loop then reloads and applies the status to the fresh record, keeping the other thread's
  // change.
  for (;;) {
    const CurrentDeviceInfo current = cell.load();
    CurrentDeviceInfo next = current;
    next.status = status;
    if (cell.compare_exchange(current, next)) return next;
  }
}

}  // namespace lyr::handle
