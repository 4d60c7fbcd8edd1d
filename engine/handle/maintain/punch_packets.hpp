#pragma once
// The packets of hole punching: the PunchRequest a punch job fires at the peer, and the PunchInfo
// that tells a peer our NAT picture through the server.

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/cipher.hpp"
#include "nat/nat_info.hpp"
#include "proto/message.pb.h"
#include "protocol/net_packet.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::handle::maintain {

// 12 header bytes plus room for any cipher trailer.
inline constexpr std::size_t kPunchRequestBufferLen = 72;
using PunchRequestPacket = ArrayPacket<kPunchRequestBufferLen>;

// Control/PunchRequest, TTL 1, no payload, encrypted with the peer cipher.
Result<PunchRequestPacket> punch_request_packet(Ipv4Addr own_ip, Ipv4Addr peer,
                                                cipher::Cipher& cipher);

// Our picture as a peer reads it (`reply` false: we ask first).
PunchInfo punch_info_from_nat_info(const nat::NatInfo& info);

// OtherTurn/PunchInfoRelay, TTL 15, the encoded message as payload, encrypted with the peer
// cipher; relayed by the server. Fails with "punch_packet {:?}" when the message cannot be
// encoded.
Result<OwnedPacket> punch_info_packet(const PunchInfo& info, Ipv4Addr own_ip, Ipv4Addr peer,
                                      cipher::Cipher& cipher);

}  // namespace lyr::handle::maintain
