/*
 * Forwards a packet in the buffer it arrived in: the TTL is lowered in place, the route to the
 * destination is checked against the sender and the hops left, and the same bytes go out over that
 * route.
 */
#include "handle/recv_data/turn_packet_handler.hpp"

#include "handle/recv_data/recv_rules.hpp"
#include "util/log.hpp"

namespace lyr::handle::recv_data {
namespace {

const log::Logger kLog("lyr::handle::recv_data::turn");

void log_no_route(const channel::RouteKey& route_key, const SpanPacket& packet) {
  kLog.info("没有路由 {},{}", route_key, head_text(packet.head()));
}

}  // namespace

Status TurnPacketHandler::handle(SpanPacket& packet, const channel::RouteKey& route_key,
                                 const channel::ChannelContext& context) const {
  // The dispatcher only lets through 1..15 hops; a 0 must not wrap to 15.
  const std::uint8_t ttl = packet.ttl();
  // A TTL of 2 goes on as 1; a TTL of 1 becomes 0 and the packet is dropped here.
  const std::uint8_t left = ttl == 0 ? 0 : static_cast<std::uint8_t>(ttl - 1);
  packet.set_ttl(left);
  if (left == 0) {
    log_no_route(route_key, packet);
    return ok();
  }
  // Packets for the server are the server's business, never a device's.
  if (packet.is_gateway()) return ok();
  const auto route = context->route_table().route_one(packet.destination());
  if (!route) {
    log_no_route(route_key, packet);
    return ok();
  }
  if (route->addr == route_key.addr) {
    kLog.warn("来源和目标相同 {},{}", route_key, head_text(packet.head()));
    return ok();
  }
  // A route of metric 2 with one hop left could not be completed, so it is dropped; a metric equal
  // to the hops left still passes.
  if (route->metric > left) {
    log_no_route(route_key, packet);
    return ok();
  }
  auto sent = context->send_by_key(packet.buffer(), route->route_key());
  if (!sent) return std::move(sent).error().context("转发失败");
  return ok();
}

}  // namespace lyr::handle::recv_data
