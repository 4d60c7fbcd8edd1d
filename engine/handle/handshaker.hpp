#pragma once
// The greeting to the server and the requests that follow it: the handshake (rate-limited by
// Handshake::send), the secret handshake carrying our session key under the server's RSA key,
// and the registration that asks for a virtual address.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "channel/mono_clock.hpp"
#include "cipher/cipher.hpp"
#include "cipher/rsa_cipher.hpp"
#include "handle/server_key_slot.hpp"
#include "protocol/net_packet.hpp"
#include "util/log.hpp"
#include "util/socket_addr.hpp"

namespace lyr::handle {

inline constexpr std::chrono::seconds kHandshakeInterval{3};

class Handshake {
 public:
  // `now` is the monotonic clock (replaceable in tests). The last send is placed a minute back,
  // so the first send is never held back.
  static Handshake new_(SharedServerKey server_key, channel::NowFn now = channel::steady_now);

  // Sends a handshake to the server through `context` unless one went out less than 3 whole
  // seconds ago. `context` has `Status send_default(std::span<const std::uint8_t>,
  // const SocketAddr&)`, directly or through `->` (the shared channel context handle). Only a
  // successful send counts; a failure is returned and the next call tries again at once. Two
  // threads calling at the same moment may both send.
  template <class Context>
  Status send(Context&& context, bool secret, const SocketAddr& server) const {
    const auto last = channel::Instant(channel::Duration(last_send_->load()));
    if (std::chrono::duration_cast<std::chrono::seconds>(now_() - last) < kHandshakeInterval) {
      return ok();
    }
    LYR_TRY_ASSIGN(auto packet, handshake_request_packet(secret));
    log_send(secret, server);
    LYR_TRY(send_default_of(context, packet.buffer(), server));
    last_send_->store(now_().time_since_epoch().count());
    return ok();
  }

  // HandshakeRequest with our version, the secret wish and the fingerprint of the server key we
  // hold (empty without one). Never encrypted.
  Result<OwnedPacket> handshake_request_packet(bool secret) const;

  const SharedServerKey& server_key() const { return server_key_; }

 private:
  Handshake(SharedServerKey server_key, channel::NowFn now);

  template <class Context>
  static Status send_default_of(Context& context, std::span<const std::uint8_t> packet,
                                const SocketAddr& server) {
    if constexpr (requires { context.send_default(packet, server); }) {
      return context.send_default(packet, server);
    } else {
      return context->send_default(packet, server);
    }
  }
  static void log_send(bool secret, const SocketAddr& server);

  // Time of the last successful send, as monotonic clock ticks; shared by copies.
  std::shared_ptr<std::atomic<channel::Duration::rep>> last_send_;
  SharedServerKey server_key_;
  channel::NowFn now_;
};

// SecretHandshakeRequest {token, session key} sealed with the server's RSA key: the result is a
// new packet with the same header and the RSA ciphertext as payload.
Result<OwnedPacket> secret_handshake_request_packet(const cipher::RsaCipher& rsa,
                                                    std::string_view token,
                                                    std::span<const std::uint8_t> key);

// RegistrationRequest, encrypted with the server session cipher (left plain by the none cipher).
Result<OwnedPacket> registration_request_packet(
    cipher::Cipher& server_cipher, std::string_view token, std::string_view device_id,
    std::string_view name, std::optional<Ipv4Addr> ip, bool is_fast, bool allow_ip_change,
    const std::optional<std::array<std::uint8_t, 16>>& client_secret_hash);

}  // namespace lyr::handle
