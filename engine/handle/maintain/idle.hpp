#pragma once
// The connection keeper and the route reaper.
//
// idle_gateway: while the device is not registered, every 5 s: resolve the server again, report
// the attempt (`connect`) and greet the server; a greeting that cannot be sent over a stream link
// goes out on a new connection. idle_route: drops routes that have been silent too long; losing
// the server's route puts the device back to Connecting and reports Disconnect. Together they
// form the reconnect loop.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "channel/idle.hpp"
#include "handle/base_config_info.hpp"
#include "handle/callback.hpp"
#include "handle/current_device.hpp"
#include "handle/maintain/task_common.hpp"

namespace lyr::handle::maintain {

inline constexpr log::Logger kIdleLog("lyr::handle::maintain::idle");
inline constexpr std::chrono::seconds kIdleGatewayInterval{5};
inline constexpr std::chrono::seconds kRouteIdleLimit{10};
inline constexpr std::chrono::milliseconds kAfterRemoval{100};
inline constexpr std::chrono::seconds kNoRoutesDelay{3};

// Resolves the server address again and returns the record whose connect_server is the address
// to use now. A changed address is stored with one compare-and-swap (a concurrent writer wins).
// Lookup and choice failures are logged and keep the previous address.
CurrentDeviceInfo domain_request0(CurrentDeviceCell& device, const BaseConfigInfo& config,
                                  LocalInterface default_interface);

namespace detail {
std::string connect_error_text(const SocketAddr& server, const Error& error);
}

// One keeper run. `count` counts the attempts made while not registered.
template <class Ctx, class Hs, class Conn, LyrCallback C>
void idle_gateway0(const Ctx& context, CurrentDeviceCell& device, const BaseConfigInfo& config,
                   const Conn& connect_util, C& callback, std::uint64_t& count,
                   const Hs& handshake) {
  if (device.load().status == ConnectionStatus::Connected) return;
  const SocketAddr server =
      domain_request0(device, config, config.default_interface).connect_server;
  ++count;
  callback.connect(callback::ConnectInfo{count, server});
  kIdleLog.info("发送握手请求,{}", config.debug_text());
  auto sent = handshake.send(context, config.server_secret, server);
  if (sent) return;
  kIdleLog.warn("{}", sent.error().to_string());
  auto packet = handshake.handshake_request_packet(config.server_secret);
  if (!packet) {
    callback.error(callback::ErrorInfo::new_msg(
        ErrorType::Disconnect,
        detail::connect_error_text(device.load().connect_server, packet.error())));
    return;
  }
  if (context->server_protocol() == channel::ConnectProtocol::TCP) {
    connect_util.try_connect_tcp(packet->buffer(), server);
  }
}

// Runs the keeper now and every 5 s after.
template <class Ctx, class Hs, class Conn, LyrCallback C>
void idle_gateway(const Scheduler& scheduler, Ctx context, SharedCurrentDevice device,
                  BaseConfigInfo config, Conn connect_util, std::shared_ptr<C> callback,
                  std::uint64_t count, Hs handshake) {
  idle_gateway0(context, *device, config, connect_util, *callback, count, handshake);
  rearm(
      scheduler, kIdleGatewayInterval,
      [context = std::move(context), device = std::move(device), config = std::move(config),
       connect_util = std::move(connect_util), callback = std::move(callback), count,
       handshake = std::move(handshake)](Scheduler& s) mutable {
        idle_gateway(s, std::move(context), std::move(device), std::move(config),
                     std::move(connect_util), std::move(callback), count, std::move(handshake));
      },
      kIdleLog);
}

// One reaper run; returns the delay before the next.
template <class Ctx, LyrCallback C>
channel::Duration idle_route0(const channel::Idle& idle, const Ctx& context,
                              CurrentDeviceCell& device, C& callback) {
  const Ipv4Addr gateway = device.load().virtual_gateway;
  const channel::IdleCheck check = idle.next_idle();
  if (const auto* timed_out = check.timed_out()) {
    kIdleLog.info("route Timeout {},{}", timed_out->ip, timed_out->route);
    context->remove_route(timed_out->ip, timed_out->route.route_key());
    if (is_server_key(timed_out->ip, gateway)) {
      change_status(device, ConnectionStatus::Connecting);
      callback.error(callback::ErrorInfo::new_(ErrorType::Disconnect));
    }
    return kAfterRemoval;
  }
  if (const auto* sleep = check.sleep_for()) return sleep->duration;
  return kNoRoutesDelay;
}

template <class Ctx, LyrCallback C>
void idle_route(const Scheduler& scheduler, channel::Idle idle, Ctx context,
                SharedCurrentDevice device, std::shared_ptr<C> callback) {
  const channel::Duration delay = idle_route0(idle, context, *device, *callback);
  rearm(
      scheduler, delay,
      [idle = std::move(idle), context = std::move(context), device = std::move(device),
       callback = std::move(callback)](Scheduler& s) mutable {
        idle_route(s, std::move(idle), std::move(context), std::move(device), std::move(callback));
      },
      kIdleLog);
}

}  // namespace lyr::handle::maintain
