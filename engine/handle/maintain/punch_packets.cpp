#include "handle/maintain/punch_packets.hpp"

#include <vector>

#include "proto/codec.hpp"
#include "proto/ipv4_field.hpp"
#include "protocol/protocol.hpp"

namespace lyr::handle::maintain {
namespace {

template <class B>
void write_head(NetPacket<B>& packet, protocol::Protocol p, std::uint8_t transport,
                std::uint8_t ttl, Ipv4Addr own_ip, Ipv4Addr peer) {
  packet.set_default_version();
  packet.set_protocol(p);
  packet.set_transport_protocol(transport);
  packet.first_set_ttl(ttl);
  packet.set_source(own_ip);
  packet.set_destination(peer);
}

}  // namespace

Result<PunchRequestPacket> punch_request_packet(Ipv4Addr own_ip, Ipv4Addr peer,
                                                cipher::Cipher& cipher) {
  LYR_TRY_ASSIGN(PunchRequestPacket packet,
                 PunchRequestPacket::new_(std::array<std::uint8_t, kPunchRequestBufferLen>{}));
  LYR_TRY(packet.set_data_len(protocol::kHeaderLen));
  write_head(packet, protocol::Protocol::Control, protocol::control::PunchRequest, 1, own_ip, peer);
  LYR_TRY(cipher.encrypt_ipv4(packet));
  return packet;
}

PunchInfo punch_info_from_nat_info(const nat::NatInfo& info) {
  PunchInfo out;
  for (const Ipv4Addr ip : info.public_ips) out.add_public_ip_list(proto::to_fixed32(ip));
  out.set_public_port(info.public_ports.empty() ? 0 : info.public_ports.front());
  for (const std::uint16_t port : info.public_ports) out.add_public_ports(port);
  out.set_public_port_range(info.public_port_range);
  out.set_nat_type(static_cast<PunchNatType>(info.nat_type));
  out.set_reply(false);
  out.set_local_ip(info.local_ipv4 ? proto::to_fixed32(*info.local_ipv4) : 0);
  const std::uint32_t first_udp_port = info.udp_ports.empty() ? 0 : info.udp_ports.front();
  out.set_local_port(first_udp_port);
  for (const std::uint16_t port : info.udp_ports) out.add_udp_ports(port);
  if (info.ipv6) {
    out.set_ipv6(std::string(info.ipv6->begin(), info.ipv6->end()));
    out.set_ipv6_port(first_udp_port);
  }
  out.set_tcp_port(info.tcp_port);
  out.set_public_tcp_port(info.public_tcp_port);
  out.set_punch_model(static_cast<PunchNatModel>(info.punch_model));
  return out;
}

Result<OwnedPacket> punch_info_packet(const PunchInfo& info, Ipv4Addr own_ip, Ipv4Addr peer,
                                      cipher::Cipher& cipher) {
  std::string bytes;
  if (Status s = proto::encode_into(info, bytes); !s.ok()) {
    return Error(fmt::format("punch_packet {}", s.error().to_string()), ErrorKind::Other);
  }
  std::vector<std::uint8_t> buffer(protocol::kHeaderLen + bytes.size() + protocol::kSpareLen);
  LYR_TRY_ASSIGN(OwnedPacket packet, OwnedPacket::new_encrypt(std::move(buffer)));
  write_head(packet, protocol::Protocol::OtherTurn, protocol::other_turn::PunchInfoRelay, 15,
             own_ip, peer);
  LYR_TRY(packet.set_payload(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  LYR_TRY(cipher.encrypt_ipv4(packet));
  return packet;
}

}  // namespace lyr::handle::maintain
