/*
 * Builds the plaintext status report for the server. The figures go into a protobuf message, which
 * is measured first so that one buffer can hold header and payload and the message is encoded
 * straight behind the header.
 */
#include "handle/maintain/up_status.hpp"

#include <fmt/format.h>

#include "proto/codec.hpp"
#include "proto/message.pb.h"

namespace lyr::handle::maintain {

Result<OwnedPacket> up_status_packet(Ipv4Addr source, Ipv4Addr gateway,
                                     const StatusFigures& figures) {
  ClientStatusInfo message;
  message.set_source(source.to_u32());
  for (Ipv4Addr ip : figures.p2p) message.add_p2p_list()->set_next_ip(ip.to_u32());
  message.set_up_stream(figures.up_stream);
  message.set_down_stream(figures.down_stream);
  message.set_nat_type(figures.cone ? PunchNatType::Cone : PunchNatType::Symmetric);

  const std::size_t len = proto::encoded_size(message);
  // The 72 extra bytes stay outside data_len: a 40-byte message gets a buffer of 12 + 40 + 72 =
  // 124 bytes and a data_len of 52.
  std::vector<std::uint8_t> buffer(protocol::kHeaderLen + len + 72, 0);
  auto encoded = proto::encode_into(
      message, std::span<std::uint8_t>(buffer).subspan(protocol::kHeaderLen, len));
  if (!encoded) {
    return Error(fmt::format("up_status_packet {}", encoded.error().to_string()));
  }
  LYR_TRY_ASSIGN(auto packet, OwnedPacket::new_(std::move(buffer)));
  LYR_TRY(packet.set_data_len(protocol::kHeaderLen + len));
  write_header(packet, true, protocol::Protocol::Service, protocol::service::ClientStatusInfo,
               protocol::ttl::kControl, source, gateway);
  return packet;
}

}  // namespace lyr::handle::maintain
