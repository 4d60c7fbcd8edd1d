/*
 * Sorts packets read from the TUN device and prepares what is sent for them. The frame function
 * parses the IP packet behind the protocol header, answers pings to the device itself, fills in
 * the header in the same buffer and returns a Path: Done ends the work on the packet, the other
 * values tell the caller how to send it. The remaining functions answer questions about the peer
 * table for that sending and pack a broadcast for the server together with the peers already
 * reached.
 */
#include "handle/tun_tap/tun_handler.hpp"

#include <cstring>

#include "packet/icmp_packet.hpp"
#include "packet/ip_protocol.hpp"
#include "packet/ipv4_packet.hpp"
#include "protocol/protocol.hpp"

namespace lyr::handle::tun_tap::detail {

namespace {

using packet::IcmpPacket;
using packet::IpV4Packet;
namespace ip_protocol = packet::ipv4::protocol;

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kVersion2 = 0x02;
constexpr std::uint8_t kGatewayVersion2 = 0x42;

bool is_icmp(const IpV4Packet<std::uint8_t>& ip) {
  return ip.protocol() == ip_protocol::Protocol::Icmp;
}

// An echo request to the device's own address is answered in place and written back.
Status answer_own_ping(IpV4Packet<std::uint8_t>& ip, tun_tap_device::Device& device) {
  // Anything but an echo request is left unanswered, and the caller drops it.
  if (!is_icmp(ip)) return ok();
  LYR_TRY_ASSIGN(auto icmp, IcmpPacket<std::uint8_t>::new_(ip.payload_mut()));
  if (icmp.icmp_type() != kEchoRequest) return ok();
  icmp.set_type(kEchoReply);
  // The type is covered by the ICMP checksum, so it is recomputed after the change; the IP header
  // checksum follows once both addresses are set.
  icmp.update_checksum();
  const Ipv4Addr source = ip.source_ip();
  LYR_TRY(ip.set_source_ip(ip.destination_ip()));
  LYR_TRY(ip.set_destination_ip(source));
  LYR_TRY(ip.update_checksum());
  LYR_TRY(device.write(ip.buffer()));
  return ok();
}

}  // namespace

Result<Path> frame(SpanPacket& packet, tun_tap_device::Device& device,
                   const CurrentDeviceInfo& current, const ExternalRoute& external_route) {
  auto parsed = IpV4Packet<std::uint8_t>::new_(packet.payload_mut());
  if (!parsed) return Path::Done;  // not an IPv4 packet we can read: dropped without a word
  auto& ip = *parsed;
  const Ipv4Addr source = ip.source_ip();
  const Ipv4Addr destination = ip.destination_ip();
  if (source == destination) {
    LYR_TRY(answer_own_ping(ip, device));
    return Path::Done;
  }

  // Byte 0 is written whole: flags of the previous packet in this buffer must not survive.
  packet.raw_buffer()[0] = kVersion2;
  packet.set_protocol(protocol::Protocol::IpTurn);
  packet.set_transport_protocol(protocol::ip_turn::Ipv4Data);
  packet.first_set_ttl(protocol::ttl::kIpData);
  packet.set_source(source);
  packet.set_destination(destination);

  // Tested before the network check, since a gateway inside the virtual network would otherwise
  // come out as Unicast. Only ICMP goes to the gateway.
  if (destination == current.virtual_gateway) {
    if (!is_icmp(ip)) return Path::Done;
    packet.set_gateway_flag(true);
    return Path::Gateway;
  }
  if (!destination.is_multicast() && !destination.is_broadcast() &&
      destination != current.broadcast_ip &&
      (destination.to_u32() & current.virtual_netmask.to_u32()) !=
          current.virtual_network.to_u32()) {
    const auto next_hop = external_route.next_hop(destination);
    // A next hop equal to the source would send the packet back to this device. Otherwise only the
    // protocol header is redirected; the IP packet keeps its real destination.
    if (!next_hop || *next_hop == source) return Path::Done;
    packet.set_destination(*next_hop);
  }
  if (destination.is_multicast()) packet.set_destination(Ipv4Addr::broadcast());
  // Read back from the header because the steps above may have replaced it, so the path follows
  // the address the packet is sent to, not the one in the IP packet.
  const Ipv4Addr header_destination = packet.destination();
  if (header_destination.is_broadcast() || header_destination == current.broadcast_ip) {
    return Path::Broadcast;
  }
  return Path::Unicast;
}

WireGuardPeer wire_guard_peer(const PeerTable& peers, Ipv4Addr ip) {
  return peers.with_devices([&](const auto& devices) {
    const auto it = devices.find(ip);
    if (it == devices.end()) return WireGuardPeer::No;
    // Status 0 means online. An offline peer gives Offline whether or not it uses WireGuard, and
    // an unknown address gives No.
    if (it->second.status != 0) return WireGuardPeer::Offline;
    return it->second.wireguard ? WireGuardPeer::Yes : WireGuardPeer::No;
  });
}

bool any_online_wire_guard_peer(const PeerTable& peers) {
  return peers.with_devices([](const auto& devices) {
    for (const auto& [ip, d] : devices) {
      if (d.status == 0 && d.wireguard) return true;
    }
    return false;
  });
}

std::vector<Ipv4Addr> broadcast_targets(const PeerTable& peers) {
  return peers.with_devices([](const auto& devices) {
    std::vector<Ipv4Addr> out;
    for (const auto& [ip, d] : devices) {
      // WireGuard peers are left out, so the caller has to handle them separately.
      if (d.status == 0 && !d.wireguard) out.push_back(ip);
    }
    return out;
  });
}

Result<OwnedPacket> broadcast_relay_packet(std::span<const std::uint8_t> broadcast,
                                           std::span<const Ipv4Addr> reached) {
  // The count travels in one byte: 255 peers still fit, but 256 would be stored as 0.
  if (reached.size() > 0xFF) return Error::invalid_data("addr invalid data");
  if (broadcast.size() < protocol::kHeaderLen) return Error::invalid_data("data invalid data");
  // The payload is the count, four bytes per reached peer and the whole broadcast packet with its
  // own header: 2 peers and 60 bytes give 1 + 8 + 60 = 69.
  const std::size_t payload_len = 1 + 4 * reached.size() + broadcast.size();
  // The spare room covers the server cipher's trailer whatever the number of reached peers.
  std::vector<std::uint8_t> buffer(protocol::kHeaderLen + payload_len + protocol::kSpareLen);
  LYR_TRY_ASSIGN(OwnedPacket relay, OwnedPacket::new_encrypt(std::move(buffer)));
  auto raw = relay.raw_buffer();
  raw[0] = kGatewayVersion2;
  relay.set_protocol(protocol::Protocol::IpTurn);
  relay.set_transport_protocol(protocol::ip_turn::ServerBroadcast);
  relay.first_set_ttl(0x0F);
  std::memcpy(raw.data() + 4, broadcast.data() + 4, 8);  // source and destination

  auto payload = relay.payload_mut();
  std::size_t at = 0;
  payload[at++] = static_cast<std::uint8_t>(reached.size());
  for (const Ipv4Addr ip : reached) {
    ip.write_to(payload.data() + at);
    at += 4;
  }
  // The room left must match the broadcast exactly before the copy, or it would overrun the
  // payload or leave unused bytes at the end.
  if (payload.size() - at != broadcast.size()) return Error::invalid_data("data invalid data");
  std::memcpy(payload.data() + at, broadcast.data(), broadcast.size());
  return relay;
}

}  // namespace lyr::handle::tun_tap::detail
