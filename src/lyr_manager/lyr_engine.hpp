#pragma once
// One running engine as the client services see it: the queries the engine-state record needs,
// and the stop. Shared by reference count among the session, its refresh task and a running
// start or stop job; the last reference going away stops the engine (without waiting).
// Every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::core {
struct Config;
}  // namespace lyr::core

namespace vek {

class EmbeddedLyrCallback;

// One entry of the engine's peer table.
struct EnginePeer {
  std::string name;
  lyr::Ipv4Addr virtual_ip;
  bool online = false;
};

class LyrEngine {
 public:
  virtual ~LyrEngine() = default;
  // True once every engine worker has ended.
  virtual bool is_stopped() const = 0;
  // Registered with the server.
  virtual bool is_connected() const = 0;
  // 0.0.0.0 before the first registration.
  virtual lyr::Ipv4Addr current_virtual_ip() const = 0;
  virtual std::vector<EnginePeer> device_list() const = 0;
  // The round trip of the current best route to a peer (9999: not measured yet); none without a
  // route or after stop.
  virtual std::optional<std::int64_t> route_rt(lyr::Ipv4Addr peer) const = 0;
  // Starts the stop and returns at once.
  virtual void stop() = 0;
  // True when every worker ended within `limit`.
  virtual bool wait_timeout(std::chrono::milliseconds limit) const = 0;
};

// Creates and starts the engine (blocks while it sets up sockets and threads). The engine keeps
// the callback for its whole life and calls it from its own threads, possibly before this
// returns.
using LyrEngineFactory = std::function<lyr::Result<std::shared_ptr<LyrEngine>>(
    const lyr::core::Config&, std::shared_ptr<EmbeddedLyrCallback>)>;

// The real engine.
lyr::Result<std::shared_ptr<LyrEngine>> start_embedded_lyr(
    const lyr::core::Config& config, std::shared_ptr<EmbeddedLyrCallback> callback);

}  // namespace vek
