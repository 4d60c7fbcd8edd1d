#pragma once
// The engine's receive handler: every datagram and every TCP frame enters here. It lets the NAT
// tester take its STUN answers, drops what is too short or has an impossible TTL, and hands the
// rest to the server handler (gateway flag), the peer handler (for us) or the relay forwarder
// (for another device). Handler failures end here, in the log: they cost one packet.
//
// Each receiving thread or task owns a copy; copies share every cell and table and carry their
// own ciphers.

#include <cstdint>
#include <span>

#include "channel/context.hpp"
#include "channel/route_table.hpp"
#include "handle/callback.hpp"
#include "handle/current_device.hpp"
#include "handle/recv_data/client_packet_handler.hpp"
#include "handle/recv_data/punch_sender.hpp"
#include "handle/recv_data/recv_rules.hpp"
#include "handle/recv_data/server_packet_handler.hpp"
#include "handle/recv_data/tun_session.hpp"
#include "handle/recv_data/turn_packet_handler.hpp"
#include "nat/nat_test.hpp"
#include "protocol/net_packet.hpp"
#include "tun_tap_device/write_batch.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace lyr::handle::recv_data {

namespace detail {
// "[thread]-address-error chain" at error level.
void log_handler_error(const channel::RouteKey& route_key, const Error& error);
// "丢弃过时包:..." at warn level.
void log_bad_ttl(std::span<const std::uint8_t> head, const channel::RouteKey& route_key);
}  // namespace detail

template <LyrCallback C, TunSession T, PunchJobSender P = NoPunchSender>
class RecvDataHandler {
 public:
  RecvDataHandler(ClientPacketHandler<P> client, ServerPacketHandler<C, T> server,
                  nat::NatTest nat_test, SharedCurrentDevice current_device)
      : client_(std::move(client)),
        server_(std::move(server)),
        nat_test_(std::move(nat_test)),
        current_device_(std::move(current_device)) {}

  // The transport's receive interface. `bytes` is one overlay packet; `extend` is the caller's
  // 64 KiB scratch, which the peer handler may inflate a compressed packet into.
  void handle(std::span<std::uint8_t> bytes, std::span<std::uint8_t> extend,
              const channel::RouteKey& route_key, const channel::ChannelContext& context) {
    if (bytes.size() < protocol::kHeaderLen) return;
    if (route_key.protocol == channel::ConnectProtocol::UDP &&
        nat_test_.recv_data(route_key.index, route_key.addr, bytes)) {
      return;
    }
    auto viewed = SpanPacket::new_(bytes);
    if (!viewed) return;
    SpanPacket& packet = *viewed;
    if (!ttl_ok(bytes[3])) {
      detail::log_bad_ttl(packet.head(), route_key);
      return;
    }
    const CurrentDeviceInfo current = current_device_->load();
    const Status handled = dispatch(packet, bytes.size(), extend, route_key, context, current);
    if (!handled) detail::log_handler_error(route_key, handled.error());
  }

  // Around the packets of one receive call: the TUN device writes they cause are held until the
  // end and then go out together, the TCP segments of a flow joined where the device takes that.
  void begin_batch() { tun_tap_device::WriteBatch::open(); }
  void end_batch() { tun_tap_device::WriteBatch::close(); }

  ServerPacketHandler<C, T>& server() { return server_; }

 private:
  Status dispatch(SpanPacket& packet, std::size_t received, std::span<std::uint8_t> extend,
                  const channel::RouteKey& route_key, const channel::ChannelContext& context,
                  const CurrentDeviceInfo& current) {
    if (!is_for_this_device(packet.destination(), current)) {
      return turn_.handle(packet, route_key, context);
    }
    if (const auto& meter = context->down_meter()) meter->add_traffic(packet.source(), received);
    if (packet.is_gateway()) return server_.handle(packet, route_key, context, current);
    return client_.handle(packet, extend, route_key, context, current);
  }

  ClientPacketHandler<P> client_;
  ServerPacketHandler<C, T> server_;
  TurnPacketHandler turn_;
  nat::NatTest nat_test_;
  SharedCurrentDevice current_device_;
};

}  // namespace lyr::handle::recv_data
