/*
 * Builds a complete, still unencrypted request in one allocation, sized from the message's
 * encoding.
 */
#include "handle/request_packet.hpp"

#include <fmt/format.h>

#include <vector>

#include "proto/codec.hpp"

namespace lyr::handle {

Result<OwnedPacket> build_request_packet(std::uint8_t transport,
                                         const google::protobuf::MessageLite& message,
                                         std::size_t spare, std::string_view what) {
  const std::size_t len = proto::encoded_size(message);
  const std::size_t data_len = protocol::kHeaderLen + len;
  LYR_TRY_ASSIGN(auto packet, OwnedPacket::new_(std::vector<std::uint8_t>(data_len + spare)));
  // Set before the payload is taken, so the encoder gets exactly its own length and the spare
  // stays outside: 20 bytes encoded with 16 spare give a 48-byte buffer and a data length of 32.
  LYR_TRY(packet.set_data_len(data_len));
  write_request_header(packet, transport);
  auto written = proto::encode_into(message, packet.payload_mut());
  if (!written) return Error(fmt::format("{} {}", what, written.error().to_string()));
  return packet;
}

}  // namespace lyr::handle
