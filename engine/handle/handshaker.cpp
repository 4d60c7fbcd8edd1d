/*
 * Builds the three requests a client sends to join a server. The handshake goes out in plain form,
 * the secret handshake is encrypted with the RSA key, and the registration passes through the
 * server session cipher. Each builder fills a protobuf message and wraps it with
 * build_request_packet, reserving spare room where encryption follows; errors are returned to the
 * caller.
 */
#include "handle/handshaker.hpp"

#include <string>

#include "handle/engine_version.hpp"
#include "handle/request_packet.hpp"
#include "proto/ipv4_field.hpp"
#include "proto/message.pb.h"

namespace lyr::handle {
namespace {

const log::Logger kLog("lyr::handle::handshaker");

}  // namespace

// The last send time is initialised first, from the parameter `now`, which is moved into now_ only
// afterwards. Member order in the class decides this, so declaring now_ ahead of last_send_ would
// call a moved-from clock.
Handshake::Handshake(SharedServerKey server_key, channel::NowFn now)
    : last_send_(std::make_shared<std::atomic<channel::Duration::rep>>(
          (now() - std::chrono::seconds(60)).time_since_epoch().count())),
      server_key_(std::move(server_key)),
      now_(std::move(now)) {}

Handshake Handshake::new_(SharedServerKey server_key, channel::NowFn now) {
  return Handshake(std::move(server_key), std::move(now));
}

void Handshake::log_send(bool secret, const SocketAddr& server) {
  kLog.info("发送握手请求,secret={},{}", secret, server);
}

Result<OwnedPacket> Handshake::handshake_request_packet(bool secret) const {
  HandshakeRequest request;
  request.set_version(std::string(kEngineVersion));
  request.set_secret(secret);
  // Both a null key slot and a slot without a fingerprint leave the field unset.
  if (server_key_) {
    if (auto finger = server_key_->finger()) request.set_key_finger(std::move(*finger));
  }
  // No spare room is requested because this packet is never encrypted.
  return build_request_packet(protocol::service::HandshakeRequest, request, 0,
                              "handshake_request_packet");
}

Result<OwnedPacket> secret_handshake_request_packet(const cipher::RsaCipher& rsa,
                                                    std::string_view token,
                                                    std::span<const std::uint8_t> key) {
  SecretHandshakeRequest request;
  request.set_token(std::string(token));
  request.set_key(key.data(), key.size());
  // The room for RSA has to be asked for here, before encrypt takes the packet.
  LYR_TRY_ASSIGN(auto packet, build_request_packet(protocol::service::SecretHandshakeRequest,
                                                   request, cipher::RsaCipher::kSpareNeeded,
                                                   "secret_handshake_request_packet"));
  return rsa.encrypt(packet);
}

Result<OwnedPacket> registration_request_packet(
    cipher::Cipher& server_cipher, std::string_view token, std::string_view device_id,
    std::string_view name, std::optional<Ipv4Addr> ip, bool is_fast, bool allow_ip_change,
    const std::optional<std::array<std::uint8_t, 16>>& client_secret_hash) {
  RegistrationRequest request;
  request.set_token(std::string(token));
  request.set_device_id(std::string(device_id));
  request.set_name(std::string(name));
  request.set_is_fast(is_fast);
  request.set_version(std::string(kEngineVersion));
  // Zero stands for no requested address.
  request.set_virtual_ip(ip ? proto::to_fixed32(*ip) : 0);
  request.set_allow_ip_change(allow_ip_change);
  // Sent separately from the hash, so the server can tell whether one was configured.
  request.set_client_secret(client_secret_hash.has_value());
  if (client_secret_hash) {
    request.set_client_secret_hash(client_secret_hash->data(), client_secret_hash->size());
  }
  LYR_TRY_ASSIGN(auto packet, build_request_packet(protocol::service::RegistrationRequest, request,
                                                   protocol::kSpareLen, "RegistrationRequest"));
  // Encrypts the packet in place, using the spare length reserved above; on failure the error is
  // returned and no packet leaves this function.
  LYR_TRY(server_cipher.encrypt_ipv4(packet));
  return packet;
}

}  // namespace lyr::handle
