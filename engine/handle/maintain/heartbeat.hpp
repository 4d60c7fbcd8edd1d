#pragma once
// Keeping paths alive and measured: a Heartbeat every 3 s to the server and over the best routes
// of every peer (relayed by the server for online peers with no route), and every 30 s a probe of
// relayed paths through up to three peers that are reached directly.
//
// Both run on the scheduler thread. The context is any handle whose -> gives send_default,
// send_by_key, route_table and ipv4_socket_count (the channel context, or a fake in tests).

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "cipher/cipher.hpp"
#include "handle/current_device.hpp"
#include "handle/maintain/heartbeat_packet.hpp"
#include "handle/maintain/task_common.hpp"
#include "handle/peer_table.hpp"

namespace lyr::handle::maintain {

inline constexpr log::Logger kHeartbeatLog("lyr::handle::maintain::heartbeat");
inline constexpr std::chrono::seconds kHeartbeatInterval{3};
inline constexpr std::chrono::seconds kClientRelayInterval{30};

namespace detail {

// Sends over the first `width` routes in table order; each failure is logged and the next route
// tried.
template <class Ctx>
void send_over_routes(const Ctx& context, std::span<const std::uint8_t> packet,
                      const std::vector<channel::Route>& routes, std::size_t width) {
  const std::size_t n = std::min(width, routes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto sent = context->send_by_key(packet, routes[i].route_key()); !sent) {
      kHeartbeatLog.warn("heartbeat err={}", sent.error().to_string());
    }
  }
}

}  // namespace detail

// One heartbeat run.
template <class Ctx>
void heartbeat0(const Ctx& context, const CurrentDeviceCell& device, const PeerTable& peers,
                cipher::Cipher& peer_cipher, cipher::Cipher& server_cipher) {
  const CurrentDeviceInfo current = device.load();
  const Ipv4Addr gateway = current.virtual_gateway;

  bool server_done = false;
  if (auto packet = heartbeat_packet_server(peers, server_cipher, current.virtual_ip, gateway);
      !packet) {
    kHeartbeatLog.error("heartbeat_packet err={}", packet.error().to_string());
  } else if (auto sent = context->send_default(packet->buffer(), current.connect_server); !sent) {
    kHeartbeatLog.warn("heartbeat err={}", sent.error().to_string());
  } else {
    server_done = true;
  }

  const auto& table = context->route_table();
  const std::size_t width = probe_width(context->ipv4_socket_count(), table.first_latency());
  for (const auto& [ip, routes] : table.route_table()) {
    if (is_server_key(ip, gateway)) {
      if (server_done) continue;
      auto packet = heartbeat_packet_server(peers, server_cipher, current.virtual_ip, gateway);
      if (!packet) {
        kHeartbeatLog.error("heartbeat_packet err={}", packet.error().to_string());
        continue;
      }
      detail::send_over_routes(context, packet->buffer(), routes, width);
    } else {
      auto packet = heartbeat_packet_client(peer_cipher, current.virtual_ip, ip);
      if (!packet) {
        kHeartbeatLog.error("heartbeat_packet err={}", packet.error().to_string());
        continue;
      }
      detail::send_over_routes(context, packet->buffer(), routes, width);
    }
  }

  if (current.status != ConnectionStatus::Connected) return;
  for (const PeerDeviceInfo& peer : peers.devices()) {
    if (peer.status != 0 || peer.wireguard || is_server_key(peer.virtual_ip, gateway)) continue;
    if (table.route_one(peer.virtual_ip)) continue;
    auto packet = heartbeat_packet_client(peer_cipher, current.virtual_ip, peer.virtual_ip);
    if (!packet) {
      kHeartbeatLog.error("heartbeat_packet err={}", packet.error().to_string());
      continue;
    }
    if (auto sent = context->send_default(packet->buffer(), current.connect_server); !sent) {
      kHeartbeatLog.error("heartbeat_packet send_default err={}", sent.error().to_string());
    }
  }
}

// Runs now, then every 3 s until the scheduler refuses.
template <class Ctx>
void heartbeat(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device,
               SharedPeerTable peers, cipher::Cipher peer_cipher, cipher::Cipher server_cipher) {
  heartbeat0(context, *device, *peers, peer_cipher, server_cipher);
  rearm(
      scheduler, kHeartbeatInterval,
      [context = std::move(context), device = std::move(device), peers = std::move(peers),
       peer_cipher = std::move(peer_cipher),
       server_cipher = std::move(server_cipher)](Scheduler& s) mutable {
        heartbeat(s, std::move(context), std::move(device), std::move(peers),
                  std::move(peer_cipher), std::move(server_cipher));
      },
      kHeartbeatLog);
}

template <class Ctx>
void client_relay_(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device,
                   SharedPeerTable peers, cipher::Cipher peer_cipher);

// One relay-probe run: for every online peer without a direct route (every online peer when the
// table prefers latency), a heartbeat through up to three peers that are reached directly.
// `shuffle` reorders the direct-route list before each peer (at random in the engine).
template <class Ctx, class Shuffle>
void client_relay0(const Ctx& context, const CurrentDeviceCell& device, const PeerTable& peers,
                   cipher::Cipher& peer_cipher, Shuffle&& shuffle) {
  const CurrentDeviceInfo current = device.load();
  if (current.status != ConnectionStatus::Connected) return;
  const auto& table = context->route_table();
  const std::vector<PeerDeviceInfo> devices = peers.devices();
  auto direct = table.route_table_p2p();
  for (const PeerDeviceInfo& peer : devices) {
    if (peer.wireguard || peer.status != 0 || peer.virtual_ip == current.virtual_ip) continue;
    if (table.route_one_p2p(peer.virtual_ip) && !table.first_latency()) continue;
    auto packet = heartbeat_packet_client(peer_cipher, current.virtual_ip, peer.virtual_ip);
    if (!packet) {
      kHeartbeatLog.error("{}", packet.error().to_string());
      return;
    }
    shuffle(direct);
    for (std::size_t pos = 0; pos < direct.size(); ++pos) {
      const auto& [ip, route] = direct[pos];
      if (is_server_key(ip, current.virtual_gateway)) continue;
      if (auto sent = context->send_by_key(packet->buffer(), route.route_key()); !sent) {
        kHeartbeatLog.error("{}", sent.error().to_string());
      }
      if (pos >= 2) break;
    }
  }
}

// Only schedules the first probe run, 30 s from now; each run schedules the next.
template <class Ctx>
void client_relay(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device,
                  SharedPeerTable peers, cipher::Cipher peer_cipher) {
  rearm(
      scheduler, kClientRelayInterval,
      [context = std::move(context), device = std::move(device), peers = std::move(peers),
       peer_cipher = std::move(peer_cipher)](Scheduler& s) mutable {
        client_relay_(s, std::move(context), std::move(device), std::move(peers),
                      std::move(peer_cipher));
      },
      kHeartbeatLog);
}

template <class Ctx>
void client_relay_(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device,
                   SharedPeerTable peers, cipher::Cipher peer_cipher) {
  thread_local std::mt19937 rng{std::random_device{}()};
  client_relay0(context, *device, *peers, peer_cipher,
                [](auto& list) { std::shuffle(list.begin(), list.end(), rng); });
  client_relay(scheduler, std::move(context), std::move(device), std::move(peers),
               std::move(peer_cipher));
}

}  // namespace lyr::handle::maintain
