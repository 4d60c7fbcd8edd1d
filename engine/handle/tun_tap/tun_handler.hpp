#pragma once
// The outgoing path of IP packets read from the TUN device: each is framed in front of the IP
// bytes in the same buffer, optionally compressed, encrypted with the peer cipher and sent to a
// peer (directly or relayed by the server), to every peer for broadcasts, or to the server for
// pings of the virtual gateway. Pings of the device's own address are answered here.
//
// Context is the channel context handle: `context->send_default(bytes, server)`,
// `context->send_ipv4_by_id(bytes, peer, server, relay)`, `context->send_by_key(bytes, key)`,
// `context->route_table()`, and `send_to_wg` / `send_to_wg_broadcast` found next to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cipher/cipher.hpp"
#include "compression/compressor.hpp"
#include "compression/extension_tail.hpp"
#include "external_route/external_route.hpp"
#include "handle/current_device.hpp"
#include "handle/peer_table.hpp"
#include "protocol/net_packet.hpp"
#include "tun_tap_device/device.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::handle::tun_tap {

// Buffers of one session: the overlay header in bytes 0..11, the IP packet read behind it.
inline constexpr std::size_t kBufferLen = 65536;
inline constexpr std::size_t kMaxIpPacketLen = kBufferLen - protocol::kHeaderLen;
// A broadcast goes directly to at most this many peers; the server relays it to the rest.
inline constexpr std::size_t kMaxDirectBroadcast = 9;

// What one session's read loop owns for the outgoing path (its own copies).
template <class Context>
struct TunParts {
  Context context;
  ExternalRoute external_route;
  cipher::Cipher peer_cipher;
  cipher::Cipher server_cipher;
  SharedPeerTable peer_table;
  compression::Compressor compressor = compression::Compressor::Lz4;
  bool allow_wire_guard = false;
};

namespace detail {

enum class Path { Done, Gateway, Unicast, Broadcast };

// Checks the IP packet behind the header, answers a ping of the own address into the device,
// and otherwise writes the overlay header and decides where the packet goes. Malformed and
// unroutable packets give Done without an error.
Result<Path> frame(SpanPacket& packet, tun_tap_device::Device& device,
                   const CurrentDeviceInfo& current, const ExternalRoute& external_route);

enum class WireGuardPeer { No, Offline, Yes };
WireGuardPeer wire_guard_peer(const PeerTable& peers, Ipv4Addr ip);
bool any_online_wire_guard_peer(const PeerTable& peers);
// Online peers that are not WireGuard peers, in the table's order.
std::vector<Ipv4Addr> broadcast_targets(const PeerTable& peers);

// The packet that asks the server to relay a broadcast to the peers not in `reached`, with room
// behind it for the server cipher's trailer.
Result<OwnedPacket> broadcast_relay_packet(std::span<const std::uint8_t> broadcast,
                                           std::span<const Ipv4Addr> reached);

}  // namespace detail

// Sends an encrypted broadcast packet to every online peer: directly to the first nine over
// their direct routes, then through the server to whoever was not reached.
template <class Context, class B>
Status broadcast(cipher::Cipher& server_cipher, const Context& context, const NetPacket<B>& packet,
                 const CurrentDeviceInfo& current, const PeerTable& peers) {
  const std::vector<Ipv4Addr> targets = detail::broadcast_targets(peers);
  if (targets.empty()) return ok();
  const std::size_t tried = std::min(targets.size(), kMaxDirectBroadcast);
  std::vector<Ipv4Addr> reached;
  reached.reserve(tried);
  bool complete = targets.size() <= kMaxDirectBroadcast;
  for (std::size_t i = 0; i < tried; ++i) {
    const auto route = context->route_table().route_one_p2p(targets[i]);
    if (route && context->send_by_key(packet.buffer(), route->route_key())) {
      reached.push_back(targets[i]);
    } else {
      complete = false;
    }
  }
  if (complete || current.status != ConnectionStatus::Connected) return ok();
  if (reached.empty()) return context->send_default(packet.buffer(), current.connect_server);
  LYR_TRY_ASSIGN(OwnedPacket relay, detail::broadcast_relay_packet(packet.buffer(), reached));
  LYR_TRY(server_cipher.encrypt_ipv4(relay));
  return context->send_default(relay.buffer(), current.connect_server);
}

// One packet: `packet` holds the IP packet at offset 12 (data_len = 12 + its length);
// `compressed` is the session's second buffer.
template <class Context>
Status handle(TunParts<Context>& parts, tun_tap_device::Device& device, SpanPacket& packet,
              SpanPacket& compressed, const CurrentDeviceInfo& current) {
  LYR_TRY_ASSIGN(const detail::Path path,
                 detail::frame(packet, device, current, parts.external_route));
  const SocketAddr& server = current.connect_server;
  switch (path) {
    case detail::Path::Done:
      return ok();
    case detail::Path::Gateway:
      LYR_TRY(parts.server_cipher.encrypt_ipv4(packet));
      return parts.context->send_default(packet.buffer(), server);
    case detail::Path::Unicast:
    case detail::Path::Broadcast:
      break;
  }
  const bool is_broadcast = path == detail::Path::Broadcast;
  const Ipv4Addr destination = packet.destination();

  if (parts.allow_wire_guard) {
    if (!is_broadcast) {
      switch (detail::wire_guard_peer(*parts.peer_table, destination)) {
        case detail::WireGuardPeer::Offline:
          return ok();
        case detail::WireGuardPeer::Yes:
          return send_to_wg(parts.context, packet, parts.server_cipher, server);
        case detail::WireGuardPeer::No:
          break;
      }
    } else if (detail::any_online_wire_guard_peer(*parts.peer_table)) {
      LYR_TRY(send_to_wg_broadcast(parts.context, packet, parts.server_cipher, server));
    }
  }

  LYR_TRY_ASSIGN(const bool use_compressed,
                 compression::compress_outgoing(parts.compressor, packet, compressed));
  SpanPacket& out = use_compressed ? compressed : packet;
  LYR_TRY(parts.peer_cipher.encrypt_ipv4(out));

  if (is_broadcast) {
    return broadcast(parts.server_cipher, parts.context, out, current, *parts.peer_table);
  }
  return parts.context->send_ipv4_by_id(out.buffer(), destination, server,
                                        current.status == ConnectionStatus::Connected);
}

}  // namespace lyr::handle::tun_tap
