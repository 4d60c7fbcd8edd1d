#pragma once
// Pieces of engine construction that need no engine thread: the settings derived from the
// configuration, and the guard that stops a half-built engine.

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "external_route/external_route.hpp"
#include "handle/base_config_info.hpp"
#include "util/notify.hpp"

namespace lyr::core {

// What the packet handlers and maintenance tasks keep of the configuration.
handle::BaseConfigInfo base_config_info(const Config& config);

// Local ports of the main UDP sockets: the configured ones, else two free ports; only the first
// with the Relay policy.
std::vector<std::uint16_t> main_udp_ports(const Config& config);

std::vector<ExternalRouteEntry> external_route_entries(const Config& config);
std::vector<Ipv4Network> allowed_networks(const Config& config);

// Stops the engine's threads when construction ends early, and waits (bounded) for them, so a
// failed construction leaves nothing running behind its error.
class StopOnFailure {
 public:
  static constexpr std::chrono::seconds kWait{5};

  explicit StopOnFailure(StopManager manager) : manager_(std::move(manager)) {}
  StopOnFailure(const StopOnFailure&) = delete;
  StopOnFailure& operator=(const StopOnFailure&) = delete;
  ~StopOnFailure();

  void release() { armed_ = false; }

 private:
  StopManager manager_;
  bool armed_ = true;
};

}  // namespace lyr::core
