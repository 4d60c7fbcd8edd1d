#pragma once
// What every maintenance task shares: the server's two keys in the route table, the probe width
// over a peer's routes, and re-arming on the scheduler.

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "channel/route_table.hpp"
#include "protocol/net_packet.hpp"
#include "util/ipv4_addr.hpp"
#include "util/log.hpp"
#include "util/scheduler.hpp"

namespace lyr::handle::maintain {

// Where server-bound requests go before the device has an address.
inline constexpr Ipv4Addr kServerRequestAddr{0, 0, 0, 1};

// The server is listed under the device's gateway and under 0.0.0.1.
inline bool is_server_key(Ipv4Addr ip, Ipv4Addr gateway) {
  return ip == gateway || ip == kServerRequestAddr;
}

// How many of a peer's routes one probe uses: one per IPv4 main socket, one more when the table
// prefers the lowest latency.
inline std::size_t probe_width(std::size_t ipv4_socket_count, bool first_latency) {
  return ipv4_socket_count + (first_latency ? 1 : 0);
}

// Version 2, the gateway flag as given, protocol, transport, a full TTL of `ttl`, the addresses.
template <class B>
void write_header(NetPacket<B>& packet, bool gateway, protocol::Protocol proto,
                  std::uint8_t transport, std::uint8_t ttl, Ipv4Addr source, Ipv4Addr destination) {
  packet.set_default_version();
  packet.set_gateway_flag(gateway);
  packet.set_protocol(proto);
  packet.set_transport_protocol(transport);
  packet.first_set_ttl(ttl);
  packet.set_source(source);
  packet.set_destination(destination);
}

// Schedules the next run; a refusal ends the task for good.
template <class F>
void rearm(const Scheduler& scheduler, std::chrono::steady_clock::duration delay, F&& task,
           const log::Logger& log) {
  if (!scheduler.timeout(delay, std::forward<F>(task))) log.info("定时任务停止");
}

}  // namespace lyr::handle::maintain
