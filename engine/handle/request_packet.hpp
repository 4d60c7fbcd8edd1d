#pragma once
// Requests from the device to the server: a gateway packet from 0.0.0.2 to 0.0.0.1 whatever the
// device's own address, with a control message as payload.

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/net_packet.hpp"

namespace lyr::handle {

inline constexpr Ipv4Addr kRequestSource{0, 0, 0, 2};
inline constexpr Ipv4Addr kRequestDestination{0, 0, 0, 1};

// Byte 0 = 0x42 (version 2, gateway), protocol Service, `transport`, TTL 15/15, source 0.0.0.2,
// destination 0.0.0.1.
template <class B>
void write_request_header(NetPacket<B>& packet, std::uint8_t transport) {
  packet.raw_buffer()[0] = 0;
  packet.set_default_version();
  packet.set_gateway_flag(true);
  packet.set_protocol(protocol::Protocol::Service);
  packet.set_transport_protocol(transport);
  packet.first_set_ttl(protocol::ttl::kControl);
  packet.set_source(kRequestSource);
  packet.set_destination(kRequestDestination);
}

// A zeroed buffer of 12 + encoding + `spare` bytes with data_len 12 + encoding, the request
// header and the encoding. An encoder failure reads "<what> <error>".
Result<OwnedPacket> build_request_packet(std::uint8_t transport,
                                         const google::protobuf::MessageLite& message,
                                         std::size_t spare, std::string_view what);

}  // namespace lyr::handle
