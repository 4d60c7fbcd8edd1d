/*
 * Builds encrypted heartbeats in fixed buffers. Both public builders go through one private helper
 * and differ only in the gateway flag, the epoch and the cipher they pass. The helper writes the
 * header, then the payload, then encrypts, and the first step that fails returns its error in
 * place of a packet.
 */
#include "handle/maintain/heartbeat_packet.hpp"

#include "handle/maintain/task_common.hpp"
#include "handle/now_time.hpp"
#include "protocol/heartbeat_packet.hpp"

namespace lyr::handle::maintain {

namespace {

Result<HeartbeatPacketBuf> heartbeat_packet(bool gateway, std::uint16_t epoch,
                                            cipher::Cipher& cipher, Ipv4Addr source,
                                            Ipv4Addr destination) {
  LYR_TRY_ASSIGN(auto packet, HeartbeatPacketBuf::new_encrypt({}));
  write_header(packet, gateway, protocol::Protocol::Control, protocol::control::Heartbeat,
               protocol::ttl::kHeartbeat, source, destination);
  // The payload must be complete before the encryption that follows, which works on this same
  // packet.
  LYR_TRY(HeartbeatPacket::write(packet.payload_mut(), heartbeat_time(), epoch));
  LYR_TRY(cipher.encrypt_ipv4(packet));
  return packet;
}

}  // namespace

std::uint16_t heartbeat_time() {
  // The value wraps every 65,536 ms: a clock of 65,537 gives 1.
  return static_cast<std::uint16_t>(now_time() & 0xFFFF);
}

Result<HeartbeatPacketBuf> heartbeat_packet_server(const PeerTable& peers,
                                                   cipher::Cipher& server_cipher, Ipv4Addr source,
                                                   Ipv4Addr gateway) {
  return heartbeat_packet(true, peers.epoch(), server_cipher, source, gateway);
}

Result<HeartbeatPacketBuf> heartbeat_packet_client(cipher::Cipher& peer_cipher, Ipv4Addr source,
                                                   Ipv4Addr destination) {
  return heartbeat_packet(false, 0, peer_cipher, source, destination);
}

}  // namespace lyr::handle::maintain
