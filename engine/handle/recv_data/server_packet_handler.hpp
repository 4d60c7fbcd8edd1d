/*
 * Control enters through handle(), which settles the two plaintext messages first, then decrypts
 * and dispatches on protocol and transport. A connection goes from handshake response to
 * register_(), with the secret handshake in between when a session key exists. The registration
 * response then fills the device cell and, if addresses changed, swaps the TUN device. From there
 * heartbeat answers keep the server route measured and compare peer epochs; a difference asks for
 * a new device list. A Disconnect error sets the status back and starts again with a handshake.
 */
#pragma once
// Handles every packet the server sends us (gateway flag): answers the handshake response with
// the secret handshake or the registration, uploads the session key again when asked, takes the
// registration response (address, routes, TUN device, peer list), keeps the peer table, reports
// the server's error packets, measures the server path and passes the server's ICMP echo replies
// and WireGuard traffic to the TUN device.
//
// One copy per receiving thread: the copy owns its cipher; every cell, slot and table is shared.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel/context.hpp"
#include "channel/mono_clock.hpp"
#include "channel/route_table.hpp"
#include "cipher/cipher.hpp"
#include "cipher/rsa_cipher.hpp"
#include "external_route/external_route.hpp"
#include "handle/base_config_info.hpp"
#include "handle/callback.hpp"
#include "handle/current_device.hpp"
#include "handle/handshaker.hpp"
#include "handle/peer_table.hpp"
#include "handle/recv_data/recv_rules.hpp"
#include "handle/recv_data/server_packet_steps.hpp"
#include "handle/recv_data/tun_session.hpp"
#include "handle/recv_data/wall_clock.hpp"
#include "handle/tun_tap/create_device.hpp"
#include "nat/nat_test.hpp"
#include "proto/ipv4_field.hpp"
#include "proto/text_form.hpp"
#include "protocol/addr_packet.hpp"
#include "protocol/heartbeat_packet.hpp"
#include "protocol/net_packet.hpp"
#include "tun_tap_device/device_adapter.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"

namespace lyr::handle::recv_data {

inline constexpr log::Logger kServerLog("lyr::handle::recv_data::server");

// Everything the server handler works with. Shared handles stay shared between copies.
template <LyrCallback C, TunSession T>
struct ServerPacketParts {
  cipher::Cipher server_cipher;  // the none cipher without server encryption
  BaseConfigInfo config;
  // Learns our public address from registration responses and AddrReply packets.
  nat::NatTest nat_test;
  ExternalRoute external_route;
  Handshake handshake;  // its server-key slot is the one this handler fills
  // Other threads change this cell too, so it is updated by compare_exchange and not by a plain
  // store.
  SharedCurrentDevice current_device;
  tun_tap_device::DeviceAdapter device;
  T tun;  // a handle: copies share the session
  // Carries the epoch of the list it holds, which heartbeat answers are checked against.
  SharedPeerTable peers;
  std::shared_ptr<C> callback;
  tun_tap_device::DevicePlatform platform;   // DevicePlatform::system() in the engine
  channel::NowFn now = channel::steady_now;  // paces key re-uploads
  WallClock wall_clock = now_time;           // measures heartbeat round trips
};

template <LyrCallback C, TunSession T>
class ServerPacketHandler {
 public:
  static constexpr std::chrono::seconds kKeyUploadInterval{1};

  // The upload time and the mutex sit behind shared pointers, so copies of this handler share one
  // rate limit and one registration lock. Handlers built separately from the same parts would each
  // have their own. The upload time starts a minute in the past so that the first key request is
  // not held back.
  explicit ServerPacketHandler(ServerPacketParts<C, T> parts)
      : p_(std::move(parts)),
        last_key_upload_(std::make_shared<std::atomic<channel::Duration::rep>>(
            minute_back(p_.now()).time_since_epoch().count())),
        registration_mutex_(std::make_shared<std::mutex>()) {}

  // `current` is the snapshot the dispatcher took for this packet.
  Status handle(SpanPacket& packet, const channel::RouteKey& route_key,
                const channel::ChannelContext& context, const CurrentDeviceInfo& current) {
    // A foreign address by itself only causes the warning; the result is used again below for the
    // two plaintext messages, and other kinds go on to decryption.
    const bool from_server = current.is_server_addr(route_key.addr);
    if (!from_server) {
      kServerLog.warn("route_key={},不是来源于服务端地址{}", route_key, current.connect_server);
    }
    context->route_table().update_read_time(packet.source(), route_key);

    const protocol::Protocol kind = packet.protocol();
    const std::uint8_t transport = packet.transport_protocol();
    // These two arrive unencrypted and steer the server link and our session key: only the
    // server may send them.
    if (kind == protocol::Protocol::Service && transport == protocol::service::HandshakeResponse) {
      if (!from_server) return ok();
      return handshake_response(packet, route_key, context, current);
    }
    if (kind == protocol::Protocol::Error && transport == protocol::error::MissingSessionKey) {
      if (!from_server) return ok();
      return upload_key(route_key, context);
    }

    // Has to come before the switch, because the methods below parse payload() as plaintext. A
    // failure is returned to the dispatcher, which logs it, and the packet goes no further.
    LYR_TRY(p_.server_cipher.decrypt_ipv4(packet));
    switch (kind) {
      case protocol::Protocol::Service:
        return service(packet, route_key, context, current);
      case protocol::Protocol::Error:
        return error(packet, route_key, context);
      case protocol::Protocol::Control:
        return control(packet, route_key, context, current);
      case protocol::Protocol::IpTurn:
        return ip_turn(packet, current);
      default:
        return ok();
    }
  }

  // Replaces the peer table whatever the epoch, then reports the list in the server's order.
  void set_device_info_list(const google::protobuf::RepeatedPtrField<::DeviceInfo>& list,
                            std::uint32_t epoch) {
    // Converted once for both uses, so the table and the host get the same devices.
    const std::vector<PeerDeviceInfo> devices = peer_devices(list);
    // The epoch is cut to 16 bits, so 65537 is stored as 1. The table is replaced before the
    // callback runs, so a host that looks at it from there finds the new list.
    p_.peers->replace(static_cast<std::uint16_t>(epoch), devices);
    p_.callback->peer_client_list(peer_clients(devices));
  }

  // Sends the registration request unless the device is registered already.
  Status register_(const CurrentDeviceInfo& current, const channel::ChannelContext& context,
                   const channel::RouteKey& route_key) {
    // The status comes from the caller's snapshot, not from a fresh read of the cell.
    if (current.status == ConnectionStatus::Connected) {
      kServerLog.info("已连接的不需要注册，{}", p_.config.debug_text());
      return ok();
    }
    // Set before sending, since the request goes out through send_default() and not by an explicit
    // route key.
    context->set_default_route_key(route_key);
    // A configured address wins; otherwise the address this device already holds is asked for
    // again. With neither, `wanted` stays empty and the request names no address.
    std::optional<Ipv4Addr> wanted = p_.config.ip;
    if (!wanted && !current.virtual_ip.is_unspecified()) wanted = current.virtual_ip;
    LYR_TRY_ASSIGN(OwnedPacket request,
                   registration_request_packet(p_.server_cipher, p_.config.token,
                                               p_.config.device_id, p_.config.name, wanted, false,
                                               false, p_.config.client_secret_hash));
    kServerLog.info("发送注册请求，{}", p_.config.debug_text());
    return context->send_default(request.buffer(), current.connect_server);
  }

 private:
  static channel::Instant minute_back(channel::Instant now) {
    constexpr auto kBack = std::chrono::seconds(60);
    // Keeps the result from falling before the clock's epoch: at 100 s this returns 40 s, but at
    // 30 s it returns 30 s, and then the first key upload has to wait out the interval.
    if (now.time_since_epoch() < kBack) return now;
    return now - kBack;
  }

  const SharedServerKey& server_key() const { return p_.handshake.server_key(); }

  // Takes one of three ways. Without a session key there is nothing to exchange, so it registers
  // at once. With a server key already stored it checks the fingerprint and sends the session key
  // under the stored key. Otherwise it checks the received key against its fingerprint, tells the
  // host, sends the session key and then stores the server key.
  Status handshake_response(const SpanPacket& packet, const channel::RouteKey& route_key,
                            const channel::ChannelContext& context,
                            const CurrentDeviceInfo& current) {
    LYR_TRY_ASSIGN(const HandshakeResponse response,
                   decode_server_message<HandshakeResponse>(packet.payload(), "HandshakeResponse"));
    kServerLog.info("握手响应:{},{}", route_key, proto::display_text(response));
    context->set_default_route_key(route_key);
    const auto der = as_bytes(response.public_key());

    const auto session_key = p_.server_cipher.raw_key();
    if (!session_key) {
      auto rsa = cipher::RsaCipher::new_(der);
      // A key that does not parse does not stop the registration here; on the encrypted path below
      // the same failure is returned as an error.
      if (rsa) server_key()->set(std::move(rsa).value());
      p_.callback->handshake(callback::HandshakeInfo{nullptr, std::nullopt, response.version()});
      return register_(current, context, route_key);
    }

    if (auto stored = server_key()->get()) {
      // The key we hold is the server's for good: a different one is refused.
      if (stored->finger() != response.key_finger()) {
        kServerLog.warn("拒绝服务端密钥对变化,原指纹:{}，新指纹:{}，addr:{}",
                        debug_quote(stored->finger()), debug_quote(response.key_finger()),
                        route_key);
        return ok();
      }
      LYR_TRY_ASSIGN(OwnedPacket request,
                     secret_handshake_request_packet(*stored, p_.config.token, *session_key));
      return context->send_by_key(request.buffer(), route_key);
    }

    LYR_TRY_ASSIGN(cipher::RsaCipher rsa, cipher::RsaCipher::new_(der));
    // The left side is computed from the received key, the right side is what the message claims.
    // On a mismatch nothing is stored, sent or reported to the host.
    if (rsa.finger() != response.key_finger()) {
      kServerLog.info("服务端密钥和指纹不匹 配拒绝握手,指纹1:{}，指纹2:{}",
                      debug_quote(rsa.finger()), debug_quote(response.key_finger()));
      return ok();
    }
    // The host gets its own copy of the key, because `rsa` is still needed for the request and is
    // moved into the slot at the end.
    callback::HandshakeInfo info{std::make_shared<const cipher::RsaCipher>(rsa), rsa.finger(),
                                 response.version()};
    kServerLog.info("加密握手请求:{}", info.debug_text());
    p_.callback->handshake(info);
    LYR_TRY_ASSIGN(OwnedPacket request,
                   secret_handshake_request_packet(rsa, p_.config.token, *session_key));
    // Sending comes before storing: if it fails, the method returns with the slot untouched, and
    // while the slot is empty the next handshake response goes through the full check again.
    LYR_TRY(context->send_by_key(request.buffer(), route_key));
    // A key stored by another thread meanwhile stays: the slot never changes its key.
    server_key()->with_key([&](std::optional<cipher::RsaCipher>& slot) {
      if (!slot) slot = std::move(rsa);
    });
    return ok();
  }

  // At most one upload per whole second, however many threads are asked at once.
  Status upload_key(const channel::RouteKey& route_key, const channel::ChannelContext& context) {
    return server_key()->with_key([&](std::optional<cipher::RsaCipher>& slot) -> Status {
      // Without a server key there is nothing to encrypt the session key with, so the request is
      // dropped until a handshake has filled the slot.
      if (!slot) return ok();
      auto last = last_key_upload_->load();
      const channel::Instant now = p_.now();
      const auto elapsed = now - channel::Instant(channel::Duration(last));
      // The cast drops fractions: after 999 ms the count is 0 and the request is skipped, after
      // 1000 ms it is 1 and passes.
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kKeyUploadInterval) {
        return ok();
      }
      // The exchange fails if another thread has stored its time since `last` was read; that
      // thread does the upload and this one leaves. The time is claimed before the packet is
      // built, so a failed send also uses up the interval.
      if (!last_key_upload_->compare_exchange_strong(last, now.time_since_epoch().count())) {
        return ok();
      }
      const auto session_key = p_.server_cipher.raw_key();
      if (!session_key) return ok();
      kServerLog.info("上传密钥到服务端:{}", route_key);
      LYR_TRY_ASSIGN(OwnedPacket request,
                     secret_handshake_request_packet(*slot, p_.config.token, *session_key));
      return context->send_by_key(request.buffer(), route_key);
    });
  }

  Status service(const SpanPacket& packet, const channel::RouteKey& route_key,
                 const channel::ChannelContext& context, const CurrentDeviceInfo& current) {
    switch (packet.transport_protocol()) {
      case protocol::service::RegistrationResponse:
        return registration_response(packet, route_key, context);
      case protocol::service::PushDeviceList: {
        LYR_TRY_ASSIGN(const DeviceList list,
                       decode_server_message<DeviceList>(packet.payload(), "PushDeviceList"));
        set_device_info_list(list.device_info_list(), list.epoch());
        return ok();
      }
      case protocol::service::SecretHandshakeResponse:
        kServerLog.info("SecretHandshakeResponse");
        // The secret handshake has been answered, so the registration held back by
        // handshake_response() can go out now.
        return register_(current, context, route_key);
      default:
        kServerLog.warn("service_packet::Protocol::Unknown = {}", head_text(packet.head()));
        return ok();
    }
  }

  Status error(const SpanPacket& packet, const channel::RouteKey& route_key,
               const channel::ChannelContext& context) {
    if (packet.transport_protocol() == protocol::error::Disconnect) {
      // The status must leave Connected first: otherwise register_() would take the device for
      // registered and send nothing, and the next registration response would not report success()
      // to the host.
      change_status(*p_.current_device, ConnectionStatus::Connecting);
      p_.callback->error(callback::ErrorInfo::new_(ErrorType::Disconnect));
      // With the epoch at 0, a later heartbeat answer carrying any other epoch makes this device
      // ask for the peer list.
      p_.peers->set_epoch(0);
      // The new handshake goes to the address this packet came from.
      return p_.handshake.send(*context, p_.config.server_secret, route_key.addr);
    }
    LYR_TRY_ASSIGN(const auto info,
                   server_error_info(packet.transport_protocol(), packet.payload()));
    // An empty `info` means there is nothing to tell the host.
    if (info) p_.callback->error(*info);
    return ok();
  }

  Status control(const SpanPacket& packet, const channel::RouteKey& route_key,
                 const channel::ChannelContext& context, const CurrentDeviceInfo& current) {
    switch (packet.transport_protocol()) {
      case protocol::control::Heartbeat:
        // Parsed only to report a malformed heartbeat; no answer is sent. Its arrival has already
        // refreshed the route's read time in handle().
        LYR_TRY(HeartbeatPacket::new_(packet.payload()));
        return ok();
      case protocol::control::HeartbeatAck:
        return heartbeat_answer(packet, route_key, context, current);
      case protocol::control::PunchRequest:
      // These kinds are accepted from the server but cause no action and no error.
      case protocol::control::PunchResponse:
      case protocol::control::AddrQuery:
        return ok();
      case protocol::control::AddrReply: {
        LYR_TRY_ASSIGN(const AddrPacket addr, AddrPacket::new_(packet.payload()));
        // Recorded under the index of the channel the reply came in on.
        p_.nat_test.update_addr(route_key.index, addr.ipv4(), addr.port());
        return ok();
      }
      default:
        // An unknown control packet is an error and so gets logged by the dispatcher, whereas
        // service() and ip_turn() return ok for kinds they do not know.
        return Error::invalid_data("Unsupported");
    }
  }

  Status heartbeat_answer(const SpanPacket& packet, const channel::RouteKey& route_key,
                          const channel::ChannelContext& context,
                          const CurrentDeviceInfo& current) {
    LYR_TRY_ASSIGN(const HeartbeatPacket heartbeat, HeartbeatPacket::new_(packet.payload()));
    // Only the low 16 bits are kept, to match the width of the echoed time. Sent at 65000 and
    // answered at 65040 gives 40; sent at 65530 and answered 40 later reads 34, which is below the
    // sent value and is dropped.
    const auto now = static_cast<std::uint16_t>(p_.wall_clock());
    const std::uint16_t sent = heartbeat.time();
    // The 16-bit clock wrapped in between: no usable round trip.
    if (now < sent) return ok();
    // Counts hops from the TTL used up: an untouched TTL gives 1, one step less gives 2. The
    // dispatcher's ttl_ok() has already dropped packets whose remaining TTL exceeds the initial
    // one, so the difference is not negative.
    const auto metric = static_cast<std::uint8_t>(packet.source_ttl() - packet.ttl() + 1);
    context->route_table().add_route(packet.source(),
                                     channel::Route::from_key(route_key, metric, now - sent));
    // The route is refreshed in either case; only a differing epoch costs a query. The list pushed
    // in answer brings its own epoch, which set_device_info_list() stores, and matching heartbeats
    // then end the queries.
    if (p_.peers->epoch() == heartbeat.epoch()) return ok();
    return send_device_list_query(p_.server_cipher, context, current);
  }

  Status ip_turn(const SpanPacket& packet, const CurrentDeviceInfo& current) {
    switch (packet.transport_protocol()) {
      case protocol::ip_turn::Ipv4Data:
        return deliver_server_icmp(packet.payload(), current, p_.device);
      case protocol::ip_turn::WireGuardIpv4:
        // With WireGuard switched off in the configuration the packet is dropped without an error.
        if (!p_.config.allow_wire_guard) return ok();
        // Only a failure of write() is passed on; a value it returns on success is not used.
        LYR_TRY(p_.device.write(packet.payload()));
        return ok();
      default:
        return ok();
    }
  }

  // Tells the host the assigned addresses, records the gateway route and our public address, then
  // updates the device cell and, if needed, the TUN device. The peer list and success() follow at
  // the end, so the host hears of success after the device has been dealt with.
  Status registration_response(const SpanPacket& packet, const channel::RouteKey& route_key,
                               const channel::ChannelContext& context) {
    LYR_TRY_ASSIGN(
        const RegistrationResponse response,
        decode_server_message<RegistrationResponse>(packet.payload(), "RegistrationResponse"));
    const Ipv4Addr ip = proto::from_fixed32(response.virtual_ip());
    const Ipv4Addr gateway = proto::from_fixed32(response.virtual_gateway());
    const Ipv4Addr netmask = proto::from_fixed32(response.virtual_netmask());
    const callback::RegisterInfo info{ip, netmask, gateway};
    kServerLog.info("注册成功：{}", info.debug_text());
    p_.callback->register_(info);

    // Added only when absent, so a repeated registration does not replace a round trip measured by
    // heartbeat_answer() with the unmeasured value.
    context->route_table().add_route_if_absent(
        gateway, channel::Route::from_key(route_key, 1, channel::Route::kUnmeasuredRt));
    const auto public_port = static_cast<std::uint16_t>(response.public_port());
    p_.nat_test.update_addr(route_key.index, proto::from_fixed32(response.public_ip()),
                            public_port);
    // A port reported over another transport says nothing about our TCP port, so that one is
    // updated only when the response came over TCP.
    if (route_key.protocol == channel::ConnectProtocol::TCP) {
      kServerLog.info("更新公网tcp端口 {}", public_port);
      p_.nat_test.update_tcp_port(public_port);
    }

    // Declared outside the locked block because the status it held before this response decides
    // about success() at the end.
    CurrentDeviceInfo previous;
    {
      // Two responses handled at once must not both replace the TUN device: the comparison is
      // against what the cell held, under one lock with the device swap.
      std::lock_guard lock(*registration_mutex_);
      CurrentDeviceInfo next;
      // The mutex covers registrations only; a Disconnect on another thread can still change the
      // cell between load and exchange. `next` is therefore built anew from a fresh load on each
      // round, so such a change is not overwritten with stale data.
      do {
        previous = p_.current_device->load();
        next = registered_device(previous, ip, netmask, gateway);
      } while (!p_.current_device->compare_exchange(previous, next));
      // With unchanged addresses the running TUN session is left alone, so a repeated registration
      // does not interrupt traffic.
      if (!same_addresses(previous, next)) {
        // An unspecified old address means this device had none yet, which is not worth logging as
        // a change.
        if (!previous.virtual_ip.is_unspecified()) {
          kServerLog.info("ip发生变化,old:{},response={}", previous.debug_text(),
                          proto::debug_text(response));
        }
        LYR_TRY(replace_device(next));
      }
    }
    set_device_info_list(response.device_info_list(), response.epoch());
    // Reports the step into the connected state; a further response while already Connected stays
    // silent here.
    if (previous.status != ConnectionStatus::Connected) p_.callback->success();
    return ok();
  }

  // Stops the running TUN session and starts one on a new device for `next`. A device that
  // cannot be created is reported to the host; the registration goes on without it.
  Status replace_device(const CurrentDeviceInfo& next) {
    // The old session ends before the new device is created, since both are made with the same
    // configured device name.
    p_.tun.stop();
    const tun_tap_device::DeviceConfig config{
        p_.external_route.to_route(), p_.config.device_name, p_.config.mtu,       next.virtual_ip,
        next.virtual_netmask,         next.virtual_gateway,  next.virtual_network};
    auto created = tun_tap_device::create_device(config, p_.callback, p_.platform);
    if (auto* failure = std::get_if<callback::ErrorInfo>(&created)) {
      kServerLog.error("{}", failure->debug_text());
      p_.callback->error(*failure);
      return ok();
    }
    auto device = std::get<std::shared_ptr<tun_tap_device::Device>>(std::move(created));
    // Refers into the device, so `info` copies the text before `device` is moved into the session.
    const std::string& name = device->name();
    const callback::DeviceInfo info{name.empty() ? std::string("unknown") : name, std::string()};
    kServerLog.info("tun信息{}", info.debug_text());
    // The host learns of the device before the session starts on it.
    p_.callback->create_tun(info);
    return p_.tun.start(std::move(device), p_.config.allow_wire_guard);
  }

  // Gives a view and not a copy: it is valid only while the string lives, which for the handshake
  // key means as long as the decoded response.
  static std::span<const std::uint8_t> as_bytes(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }

  // Must stay the first member: members are initialised in declaration order, and the start value
  // of last_key_upload_ calls p_.now().
  ServerPacketParts<C, T> p_;
  // Clock ticks since the epoch of channel::Instant, kept as a plain number so that threads can
  // exchange it atomically.
  std::shared_ptr<std::atomic<channel::Duration::rep>> last_key_upload_;
  // Held across both the cell update and the device swap in registration_response().
  std::shared_ptr<std::mutex> registration_mutex_;
};

}  // namespace lyr::handle::recv_data
