#pragma once
// Handles what peers send to this device (no gateway flag): answers heartbeats, punch requests
// and address queries on the path they came by, learns and measures routes, delivers IP packets
// to the TUN device (answering pings of our own address itself), and passes a peer's NAT
// description to the punch threads.
//
// One copy per receiving thread: the copy owns its cipher; the rest is shared.

#include <cstdint>
#include <span>

#include "channel/context.hpp"
#include "channel/route_table.hpp"
#include "cipher/cipher.hpp"
#include "compression/extension_tail.hpp"
#include "external_route/external_route.hpp"
#include "handle/current_device.hpp"
#include "handle/recv_data/punch_info.hpp"
#include "handle/recv_data/punch_sender.hpp"
#include "handle/recv_data/wall_clock.hpp"
#include "nat/nat_test.hpp"
#include "protocol/net_packet.hpp"
#include "tun_tap_device/device_adapter.hpp"
#include "util/result.hpp"

namespace lyr::handle::recv_data {

// Everything but the punch hand-over, compiled once.
class ClientPacketCore {
 public:
  ClientPacketCore(cipher::Cipher peer_cipher, nat::NatTest nat_test,
                   tun_tap_device::DeviceAdapter device, AllowExternalRoute allow_external_route,
                   WallClock clock = now_time);

  // Decrypts in place and notes the receive time of the path.
  Status open(SpanPacket& packet, const channel::RouteKey& route_key,
              const channel::ChannelContext& context);
  Status handle_control(SpanPacket& packet, const channel::RouteKey& route_key,
                        const channel::ChannelContext& context, const CurrentDeviceInfo& current);
  Status handle_ip_turn(SpanPacket& packet, const channel::RouteKey& route_key,
                        const channel::ChannelContext& context, const CurrentDeviceInfo& current);

  // A peer's PunchInfo (not relay-only, transport checked): decoded, or "PunchInfo {:?}".
  static Result<PunchInfo> decode_punch_info(const SpanPacket& packet);
  // Our own PunchInfo (reply set) to `peer`, encrypted, ready to send.
  Result<OwnedPacket> punch_reply_packet(Ipv4Addr peer, const CurrentDeviceInfo& current);
  // Logs and reports whether an OtherTurn transport is one we handle.
  static bool is_punch_info_relay(const SpanPacket& packet);

  nat::NatTest& nat_test() { return nat_test_; }

 private:
  Status answer(SpanPacket& packet, std::uint8_t transport, std::uint8_t ttl,
                const channel::RouteKey& route_key, const channel::ChannelContext& context,
                const CurrentDeviceInfo& current);
  Status answer_addr_query(const SpanPacket& packet, const channel::RouteKey& route_key,
                           const channel::ChannelContext& context,
                           const CurrentDeviceInfo& current);
  bool may_punch(const channel::RouteKey& route_key, const channel::ChannelContext& context) const;
  // True when the packet was an echo request to us and has been answered.
  Result<bool> answer_echo(SpanPacket& packet, const channel::RouteKey& route_key,
                           const channel::ChannelContext& context);
  bool deliverable(Ipv4Addr destination, std::span<const std::uint8_t> ip_packet,
                   const SpanPacket& packet, const CurrentDeviceInfo& current) const;

  cipher::Cipher cipher_;
  nat::NatTest nat_test_;
  tun_tap_device::DeviceAdapter device_;
  AllowExternalRoute allow_external_route_;
  WallClock clock_;
};

template <PunchJobSender P = NoPunchSender>
class ClientPacketHandler {
 public:
  ClientPacketHandler(P punch_sender, ClientPacketCore core)
      : punch_sender_(std::move(punch_sender)), core_(std::move(core)) {}

  // `extend` is the caller's 64 KiB scratch: a compressed packet is inflated into it.
  Status handle(SpanPacket& packet, std::span<std::uint8_t> extend,
                const channel::RouteKey& route_key, const channel::ChannelContext& context,
                const CurrentDeviceInfo& current) {
    LYR_TRY(core_.open(packet, route_key, context));
    if (packet.is_extension()) {
      LYR_TRY_ASSIGN(SpanPacket inflated, SpanPacket::new_(extend));
      LYR_TRY_ASSIGN(const bool moved, compression::handle_extension_tail(packet, inflated));
      if (moved) return dispatch(inflated, route_key, context, current);
    }
    return dispatch(packet, route_key, context, current);
  }

 private:
  Status dispatch(SpanPacket& packet, const channel::RouteKey& route_key,
                  const channel::ChannelContext& context, const CurrentDeviceInfo& current) {
    switch (packet.protocol()) {
      case protocol::Protocol::Control:
        return core_.handle_control(packet, route_key, context, current);
      case protocol::Protocol::IpTurn:
        return core_.handle_ip_turn(packet, route_key, context, current);
      case protocol::Protocol::OtherTurn:
        return handle_other_turn(packet, route_key, context, current);
      default:
        return ok();
    }
  }

  Status handle_other_turn(const SpanPacket& packet, const channel::RouteKey& route_key,
                           const channel::ChannelContext& context,
                           const CurrentDeviceInfo& current) {
    if (context->use_channel_type() == channel::UseChannelType::Relay) return ok();
    if (!ClientPacketCore::is_punch_info_relay(packet)) return ok();
    LYR_TRY_ASSIGN(const PunchInfo info, ClientPacketCore::decode_punch_info(packet));
    const Ipv4Addr peer = packet.source();
    nat::NatInfo peer_info = nat_info_from_punch_info(info);
    if (info.reply()) {
      punch_sender_.send(false, peer, std::move(peer_info));
      return ok();
    }
    LYR_TRY_ASSIGN(OwnedPacket reply, core_.punch_reply_packet(peer, current));
    // Answer only when a punch thread will try from our side too.
    if (!punch_sender_.send(true, peer, std::move(peer_info))) return ok();
    return context->send_by_key(reply.buffer(), route_key);
  }

  P punch_sender_;
  ClientPacketCore core_;
};

}  // namespace lyr::handle::recv_data
