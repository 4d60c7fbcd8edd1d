/*
 * Carries a peer's packet from decryption to its effect. open has to run first, because the
 * handlers read and rewrite plaintext; the protocol then selects handle_control, handle_ip_turn
 * or, for NAT descriptions, the decoding and reply helpers. Heartbeat, punch and ping answers
 * reuse the received buffer: addresses and type are rewritten, the packet is encrypted again and
 * it leaves by the route key it came in on. Address and NAT replies carry a different payload and
 * get a new buffer. Packets dropped by a rule return ok(), while failed cipher, parse or send
 * steps return an error.
 */
#include "handle/recv_data/client_packet_handler.hpp"

#include <array>

#include "packet/icmp_packet.hpp"
#include "packet/ipv4_packet.hpp"
#include "proto/codec.hpp"
#include "protocol/addr_packet.hpp"
#include "protocol/big_endian.hpp"
#include "protocol/heartbeat_packet.hpp"
#include "util/log.hpp"

namespace lyr::handle::recv_data {
namespace {

const log::Logger kLog("lyr::handle::recv_data::client");

constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::size_t kUdpHeaderLen = 8;
constexpr std::size_t kTcpHeaderLen = 20;
// Header, 4 address bytes and a 2-byte port, plus the spare room of every packet we encrypt.
constexpr std::size_t kAddrReplyLen = protocol::kHeaderLen + AddrPacket::kLen + protocol::kSpareLen;

// Hops the packet has taken, counting the last: the metric of the path it came by.
std::uint8_t metric_of(const SpanPacket& packet) {
  // With a source TTL of 15, a packet arriving with TTL 15 has metric 1, one arriving with 14 has
  // metric 2.
  return static_cast<std::uint8_t>(packet.source_ttl() - packet.ttl() + 1);
}

}  // namespace

ClientPacketCore::ClientPacketCore(cipher::Cipher peer_cipher, nat::NatTest nat_test,
                                   tun_tap_device::DeviceAdapter device,
                                   AllowExternalRoute allow_external_route, WallClock clock)
    : cipher_(std::move(peer_cipher)),
      nat_test_(std::move(nat_test)),
      device_(std::move(device)),
      allow_external_route_(std::move(allow_external_route)),
      clock_(std::move(clock)) {}

Status ClientPacketCore::open(SpanPacket& packet, const channel::RouteKey& route_key,
                              const channel::ChannelContext& context) {
  LYR_TRY(cipher_.decrypt_ipv4(packet));
  // Runs only after decryption succeeded, so a packet that does not fit the peer cipher cannot
  // keep a path looking alive.
  context->route_table().update_read_time(packet.source(), route_key);
  return ok();
}

// Turns the received packet into its own answer. The payload goes back unchanged, which is how a
// HeartbeatAck returns the sender's timestamp to it.
Status ClientPacketCore::answer(SpanPacket& packet, std::uint8_t transport, std::uint8_t ttl,
                                const channel::RouteKey& route_key,
                                const channel::ChannelContext& context,
                                const CurrentDeviceInfo& current) {
  packet.set_transport_protocol(transport);
  packet.first_set_ttl(ttl);
  // Must come before set_source, which overwrites the peer's address read here.
  packet.set_destination(packet.source());
  packet.set_source(current.virtual_ip);
  LYR_TRY(cipher_.encrypt_ipv4(packet));
  return context->send_by_key(packet.buffer(), route_key);
}

// Gates both punch messages: false in relay-only mode, and false when the packet came from one of
// our own addresses, so the device does not punch itself. Every protocol other than UDP is checked
// as TCP.
bool ClientPacketCore::may_punch(const channel::RouteKey& route_key,
                                 const channel::ChannelContext& context) const {
  if (context->use_channel_type() == channel::UseChannelType::Relay) return false;
  const bool is_tcp = route_key.protocol != channel::ConnectProtocol::UDP;
  return !nat_test_.is_local_address(is_tcp, route_key.addr);
}

Status ClientPacketCore::handle_control(SpanPacket& packet, const channel::RouteKey& route_key,
                                        const channel::ChannelContext& context,
                                        const CurrentDeviceInfo& current) {
  auto& routes = context->route_table();
  const Ipv4Addr source = packet.source();
  switch (packet.transport_protocol()) {
    case protocol::control::Heartbeat: {
      // Parsed only as a check: a malformed heartbeat returns here, before it can add a route or
      // get an answer.
      LYR_TRY(HeartbeatPacket::new_(packet.payload()));
      // A heartbeat tells nothing about the round trip, so the path enters unmeasured; the
      // HeartbeatAck case supplies the measured value.
      routes.add_route_if_absent(source, channel::Route::from_key(route_key, metric_of(packet),
                                                                  channel::Route::kUnmeasuredRt));
      return answer(packet, protocol::control::HeartbeatAck, protocol::ttl::kControl, route_key,
                    context, current);
    }
    case protocol::control::HeartbeatAck: {
      LYR_TRY_ASSIGN(const HeartbeatPacket heartbeat, HeartbeatPacket::new_(packet.payload()));
      // Cut to 16 bits to match the heartbeat's time field. With the default millisecond clock,
      // sent 1000 and now 1045 give 45 ms; sent 65500 and now 20 is dropped below.
      const auto now = static_cast<std::uint16_t>(clock_());
      const std::uint16_t sent = heartbeat.time();
      // The 16-bit clock wrapped in between: no usable round trip.
      if (now < sent) return ok();
      routes.add_route(source, channel::Route::from_key(route_key, metric_of(packet), now - sent));
      return ok();
    }
    case protocol::control::PunchRequest:
      kLog.info("PunchRequest={},source={}", route_key, source);
      // No route is added here: a request shows only that the peer reaches us. The response, which
      // proves both directions, adds it.
      if (!may_punch(route_key, context)) return ok();
      return answer(packet, protocol::control::PunchResponse, protocol::ttl::kPunch, route_key,
                    context, current);
    case protocol::control::PunchResponse:
      kLog.info("PunchResponse={},source={}", route_key, source);
      if (!may_punch(route_key, context)) return ok();
      routes.add_route_if_absent(source, channel::Route::from_key(route_key, metric_of(packet),
                                                                  channel::Route::kUnmeasuredRt));
      return ok();
    case protocol::control::AddrQuery:
      // The reply holds an IPv4 address, and answer_addr_query dereferences ipv4() without a check
      // of its own, so IPv6 paths have to stop here.
      if (route_key.addr.is_ipv6()) return ok();
      return answer_addr_query(packet, route_key, context, current);
    case protocol::control::AddrReply:
      // Checked for its form only; the address in it is not used.
      LYR_TRY(AddrPacket::new_(packet.payload()));
      return ok();
    default:
      return Error::invalid_data("Unsupported");
  }
}

// Tells the peer the address and port its query arrived from, as seen on this side, taken from the
// route key and not from the packet.
Status ClientPacketCore::answer_addr_query(const SpanPacket& packet,
                                           const channel::RouteKey& route_key,
                                           const channel::ChannelContext& context,
                                           const CurrentDeviceInfo& current) {
  LYR_TRY_ASSIGN(auto reply, ArrayPacket<kAddrReplyLen>::new_encrypt({}));
  auto raw = reply.raw_buffer();
  raw[0] = 0x02;
  reply.set_protocol(protocol::Protocol::Control);
  reply.set_transport_protocol(protocol::control::AddrReply);
  reply.first_set_ttl(protocol::ttl::kControl);
  reply.set_source(current.virtual_ip);
  reply.set_destination(packet.source());
  LYR_TRY(AddrPacket::write(reply.payload_mut(), *route_key.addr.ipv4(), route_key.addr.port()));
  LYR_TRY(cipher_.encrypt_ipv4(reply));
  return context->send_by_key(reply.buffer(), route_key);
}

// Edits the ping inside the packet's own buffer, since both views point into its payload. False is
// returned before the first change, so the caller can still deliver the packet intact; past that
// check it is rewritten and no longer fit for delivery.
Result<bool> ClientPacketCore::answer_echo(SpanPacket& packet, const channel::RouteKey& route_key,
                                           const channel::ChannelContext& context) {
  LYR_TRY_ASSIGN(auto ip, packet::IpV4Packet<std::uint8_t>::new_(packet.payload_mut()));
  LYR_TRY_ASSIGN(auto icmp, packet::IcmpPacket<std::uint8_t>::new_(ip.payload_mut()));
  if (icmp.icmp_type() != kIcmpEchoRequest) return false;
  icmp.set_type(kIcmpEchoReply);
  // The checksum covers the type byte, so it is recomputed after the change.
  icmp.update_checksum();
  // Both addresses are copied before either is overwritten. The inner IP header is filled from
  // these outer ones too, so the two layers agree in the answer.
  const Ipv4Addr source = packet.source();
  const Ipv4Addr destination = packet.destination();
  LYR_TRY(ip.set_source_ip(destination));
  LYR_TRY(ip.set_destination_ip(source));
  LYR_TRY(ip.update_checksum());
  packet.set_source(destination);
  packet.set_destination(source);
  LYR_TRY(cipher_.encrypt_ipv4(packet));
  LYR_TRY(context->send_by_key(packet.buffer(), route_key));
  return true;
}

// Decides whether an IP packet may reach the TUN device. Our own address and the group addresses
// pass at once; anything else needs an allowed external route and, for UDP and TCP, a destination
// that is not one of our own sockets.
bool ClientPacketCore::deliverable(Ipv4Addr destination, std::span<const std::uint8_t> ip_packet,
                                   const SpanPacket& packet,
                                   const CurrentDeviceInfo& current) const {
  if (destination == packet.destination() || destination.is_broadcast() ||
      destination.is_multicast() || destination == current.broadcast_ip ||
      destination.is_unspecified()) {
    return true;
  }
  // A network behind this device: only those we offer, and never into our own sockets.
  if (!allow_external_route_.allows(destination)) return false;
  const auto ip = packet::IpV4Packet<const std::uint8_t>::new_(ip_packet);
  if (!ip) return false;
  const auto transport = ip->payload();
  switch (ip->protocol()) {
    case packet::ipv4::protocol::Protocol::Udp:
      // Too short for a full header means dropped, which also keeps the port read below within
      // bounds.
      if (transport.size() < kUdpHeaderLen) return false;
      // The destination port sits at byte offset 2 in UDP and TCP headers alike.
      return !nat_test_.is_local_udp(destination, load_be16(transport.data() + 2));
    case packet::ipv4::protocol::Protocol::Tcp:
      if (transport.size() < kTcpHeaderLen) return false;
      return !nat_test_.is_local_tcp(destination, load_be16(transport.data() + 2));
    default:
      // Protocols such as ICMP are passed without a port check, so the allowed route alone
      // decides.
      return true;
  }
}

Status ClientPacketCore::handle_ip_turn(SpanPacket& packet, const channel::RouteKey& route_key,
                                        const channel::ChannelContext& context,
                                        const CurrentDeviceInfo& current) {
  if (packet.transport_protocol() != protocol::ip_turn::Ipv4Data) return ok();
  LYR_TRY_ASSIGN(const auto ip, packet::IpV4Packet<const std::uint8_t>::new_(packet.payload()));
  const Ipv4Addr destination = ip.destination_ip();
  // Only pings of the address the packet was sent to are answered here; pings of a network behind
  // this device go through deliverable.
  if (ip.protocol() == packet::ipv4::protocol::Protocol::Icmp &&
      destination == packet.destination()) {
    LYR_TRY_ASSIGN(const bool answered, answer_echo(packet, route_key, context));
    // Other ICMP, such as the reply to a ping we sent, comes back as false and continues to the
    // device.
    if (answered) return ok();
  }
  if (!deliverable(destination, packet.payload(), packet, current)) return ok();
  LYR_TRY(device_.write(packet.payload()));
  return ok();
}

bool ClientPacketCore::is_punch_info_relay(const SpanPacket& packet) {
  if (packet.transport_protocol() == protocol::other_turn::PunchInfoRelay) return true;
  kLog.warn("不支持的转发协议 {},source:{}", packet.transport_protocol(), packet.source());
  return false;
}

Result<PunchInfo> ClientPacketCore::decode_punch_info(const SpanPacket& packet) {
  auto info = proto::decode<PunchInfo>(packet.payload());
  if (!info) return Error::invalid_data(fmt::format("PunchInfo {}", info.error().to_string()));
  return info;
}

// The caller builds this before it queues the punch job, so a failure here leaves no job behind
// for a peer that gets no answer.
Result<OwnedPacket> ClientPacketCore::punch_reply_packet(Ipv4Addr peer,
                                                         const CurrentDeviceInfo& current) {
  const PunchInfo own = punch_reply_from_nat_info(nat_test_.nat_info());
  const std::size_t len = proto::encoded_size(own);
  LYR_TRY_ASSIGN(OwnedPacket reply, OwnedPacket::new_encrypt(std::vector<std::uint8_t>(
                                        protocol::kHeaderLen + len + protocol::kSpareLen)));
  // Encodes straight into the payload, which is why the message was measured before the buffer was
  // made.
  auto encoded = proto::encode_into(own, reply.payload_mut());
  if (!encoded) {
    return Error::invalid_data(fmt::format("punch_reply {}", encoded.error().to_string()));
  }
  reply.raw_buffer()[0] = 0x02;
  reply.set_protocol(protocol::Protocol::OtherTurn);
  reply.set_transport_protocol(protocol::other_turn::PunchInfoRelay);
  reply.first_set_ttl(protocol::ttl::kControl);
  reply.set_source(current.virtual_ip);
  reply.set_destination(peer);
  // Encryption comes last, once payload and header are final.
  LYR_TRY(cipher_.encrypt_ipv4(reply));
  return reply;
}

}  // namespace lyr::handle::recv_data
