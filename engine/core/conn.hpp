#pragma once
// The engine's maintenance tasks, started together on the scheduler thread 3 seconds after the
// engine was built: heartbeats, the route reaper, relay probes, address checks, punching and the
// status report, each according to the channel policy.

#include <chrono>
#include <memory>
#include <utility>

#include "channel/idle.hpp"
#include "channel/route_table.hpp"
#include "cipher/cipher.hpp"
#include "handle/base_config_info.hpp"
#include "handle/callback.hpp"
#include "handle/current_device.hpp"
#include "handle/maintain/heartbeat.hpp"
#include "handle/maintain/idle.hpp"
#include "handle/maintain/nat_tasks.hpp"
#include "handle/maintain/up_status.hpp"
#include "handle/peer_table.hpp"
#include "nat/nat_test.hpp"
#include "util/scheduler.hpp"
#include "util/unique_function.hpp"

namespace lyr::core::conn {

inline constexpr std::chrono::seconds kStartDelay{3};

// Punch coordination plugs in here: given the scheduler, it starts the punch threads and the
// first punch request. Run only when the policy is not Relay; empty until punching is built in.
using PunchStart = UniqueFunction<void(const Scheduler&)>;

// What the maintenance tasks need, handed over whole to `start`.
template <class Ctx, handle::LyrCallback C>
struct ConnParts {
  Ctx context;
  nat::NatTest nat_test;
  handle::SharedCurrentDevice current_device;
  handle::SharedPeerTable peers;
  cipher::Cipher peer_cipher;
  cipher::Cipher server_cipher;
  handle::BaseConfigInfo config;
  std::shared_ptr<C> callback;
  channel::UseChannelType use_channel_type = channel::UseChannelType::All;
  PunchStart punch;
};

template <class Ctx, handle::LyrCallback C>
void start(const Scheduler& scheduler, ConnParts<Ctx, C> parts) {
  namespace m = handle::maintain;
  const auto policy = parts.use_channel_type;
  m::heartbeat(scheduler, parts.context, parts.current_device, parts.peers, parts.peer_cipher,
               parts.server_cipher);
  m::idle_route(scheduler,
                channel::Idle(std::chrono::duration_cast<channel::Duration>(m::kRouteIdleLimit),
                              parts.context->route_table_ptr()),
                parts.context, parts.current_device, parts.callback);
  if (policy != channel::UseChannelType::P2p) {
    m::client_relay(scheduler, parts.context, parts.current_device, parts.peers, parts.peer_cipher);
  }
  if (policy != channel::UseChannelType::Relay) {
    m::addr_request(scheduler, parts.context, parts.current_device, parts.nat_test);
    if (parts.punch) parts.punch(scheduler);
  }
  m::up_status(scheduler, std::move(parts.context), std::move(parts.current_device));
}

// Schedules `start` 3 seconds from now. A refusal leaves the tasks unstarted; the engine runs on.
template <class Ctx, handle::LyrCallback C>
bool schedule_start(const Scheduler& scheduler, ConnParts<Ctx, C> parts) {
  return scheduler.timeout(kStartDelay, [parts = std::move(parts)](Scheduler& s) mutable {
    start(s, std::move(parts));
  });
}

}  // namespace lyr::core::conn
