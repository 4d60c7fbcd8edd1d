// The one place in the client that instantiates the engine (core/lyr.hpp pulls in most of it).
#include "lyr_manager/lyr_engine.hpp"

#include <thread>

#include "core/lyr.hpp"
#include "lyr_manager/embedded_lyr_callback.hpp"

namespace vek {
namespace {

using Engine = lyr::core::Lyr<EmbeddedLyrCallback>;

class EmbeddedLyrEngine final : public LyrEngine {
 public:
  explicit EmbeddedLyrEngine(Engine engine) : engine_(std::move(engine)) {}

  ~EmbeddedLyrEngine() override {
    // The last reference can go away inside a callback (the final stop report) on an engine
    // thread, and the engine must not be torn down on one of its own threads (it joins them):
    // hand it to a short-lived thread of its own.
    if (in_engine_callback()) {
      std::thread([engine = std::move(engine_)]() mutable { engine = std::nullopt; }).detach();
    }
  }

  bool is_stopped() const override { return (*engine_)->is_stopped(); }
  bool is_connected() const override {
    return (*engine_)->connection_status() == lyr::handle::ConnectionStatus::Connected;
  }
  lyr::Ipv4Addr current_virtual_ip() const override {
    return (*engine_)->current_device().virtual_ip;
  }
  std::vector<EnginePeer> device_list() const override {
    std::vector<EnginePeer> peers;
    for (const auto& p : (*engine_)->device_list()) {
      peers.push_back({p.name, p.virtual_ip, p.status == 0});
    }
    return peers;
  }
  std::optional<std::int64_t> route_rt(lyr::Ipv4Addr peer) const override {
    if (auto route = (*engine_)->route(peer)) return route->rt;
    return std::nullopt;
  }
  void stop() override { (*engine_)->stop(); }
  bool wait_timeout(std::chrono::milliseconds limit) const override {
    return (*engine_)->wait_timeout(limit);
  }

 private:
  std::optional<Engine> engine_;  // empty only once handed away for teardown
};

}  // namespace

lyr::Result<std::shared_ptr<LyrEngine>> start_embedded_lyr(
    const lyr::core::Config& config, std::shared_ptr<EmbeddedLyrCallback> callback) {
  LYR_TRY_ASSIGN(Engine engine, Engine::new_(config, std::move(callback)));
  return std::shared_ptr<LyrEngine>(std::make_shared<EmbeddedLyrEngine>(std::move(engine)));
}

}  // namespace vek
