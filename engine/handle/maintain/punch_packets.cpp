/*
 * Builds the two encrypted packets that open a direct path between peers. Both builders run the
 * same sequence: get a buffer with room for the cipher, write the header through write_head, then
 * encrypt, and any failing step ends the build with its error. The punch request fits a fixed
 * array, while the NAT description is protobuf-encoded first because its size sets that of the
 * buffer.
 */
#include "handle/maintain/punch_packets.hpp"

#include <vector>

#include "handle/recv_data/punch_info.hpp"
#include "proto/codec.hpp"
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
  // The array is 72 bytes long but only the 12 header bytes are data, so the payload stays empty
  // and 60 bytes remain for the cipher.
  LYR_TRY(packet.set_data_len(protocol::kHeaderLen));
  write_head(packet, protocol::Protocol::Control, protocol::control::PunchRequest, 1, own_ip, peer);
  LYR_TRY(cipher.encrypt_ipv4(packet));
  return packet;
}

PunchInfo punch_info_from_nat_info(const nat::NatInfo& info) {
  // The same picture a peer gets in answer to its own; only who asked differs.
  PunchInfo out = recv_data::punch_reply_from_nat_info(info);
  // False makes the receiver send its own picture back; with true it would only queue a punch job.
  out.set_reply(false);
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
  // Encrypts in place, so header and payload must be complete by now.
  LYR_TRY(cipher.encrypt_ipv4(packet));
  return packet;
}

}  // namespace lyr::handle::maintain
