#pragma once
// Relays a packet addressed to another device: one hop off its TTL, then on over the first route
// we hold for its destination. The packet stays encrypted; only byte 3 changes.

#include "channel/context.hpp"
#include "channel/route_table.hpp"
#include "protocol/net_packet.hpp"
#include "util/result.hpp"

namespace lyr::handle::recv_data {

class TurnPacketHandler {
 public:
  // Every drop (no hops left, gateway packet, no route, route back to the sender, too many hops)
  // is a success; only a failed send is an error ("转发失败").
  Status handle(SpanPacket& packet, const channel::RouteKey& route_key,
                const channel::ChannelContext& context) const;
};

}  // namespace lyr::handle::recv_data
