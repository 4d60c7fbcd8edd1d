#pragma once
// The 16-byte Heartbeat packets: to the server (gateway flag, the peer table's epoch, server
// cipher) and to a peer (no flag, epoch 0, peer cipher). Fixed buffers with room for the cipher
// trailer, so no allocation per heartbeat.

#include <array>
#include <cstdint>

#include "cipher/cipher.hpp"
#include "handle/peer_table.hpp"
#include "protocol/net_packet.hpp"
#include "util/result.hpp"

namespace lyr::handle::maintain {

inline constexpr std::size_t kHeartbeatLen = protocol::kHeaderLen + 4;
using HeartbeatPacketBuf = ArrayPacket<kHeartbeatLen + protocol::kSpareLen>;

// Low 16 bits of the wall clock in milliseconds (0 before the epoch).
std::uint16_t heartbeat_time();

// The server heartbeat, encrypted; the epoch is read under the table's lock.
Result<HeartbeatPacketBuf> heartbeat_packet_server(const PeerTable& peers,
                                                   cipher::Cipher& server_cipher, Ipv4Addr source,
                                                   Ipv4Addr gateway);
// A peer heartbeat, encrypted.
Result<HeartbeatPacketBuf> heartbeat_packet_client(cipher::Cipher& peer_cipher, Ipv4Addr source,
                                                   Ipv4Addr destination);

}  // namespace lyr::handle::maintain
