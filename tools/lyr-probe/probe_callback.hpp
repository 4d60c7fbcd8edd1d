/*
 * Adapts engine callbacks to an EventWriter: a callback passes on a display text, where its info
 * object has one, and adds selected fields as extra JSON members. The object's state is the shared
 * writer and an atomic counter, so calls from several threads meet at the writer's lock. The
 * static_assert at the end checks the class against LyrCallback at compile time.
 */
#pragma once
// The probe's side of the engine callbacks: each becomes one JSON line. The stop callback is
// counted so the exit line can show that it ran exactly once.

#include <atomic>
#include <memory>
#include <vector>

#include "event_writer.hpp"
#include "handle/callback.hpp"

namespace lyr::probe {

nlohmann::ordered_json peer_json(const handle::PeerClientInfo& peer);

class ProbeCallback {
 public:
  explicit ProbeCallback(std::shared_ptr<EventWriter> out) : out_(std::move(out)) {}

  void success() { out_->callback("success", ""); }
  void create_tun(const handle::callback::DeviceInfo& info) {
    out_->callback("create_tun", info.display(), {{"name", info.name}});
  }
  void connect(const handle::callback::ConnectInfo& info) {
    out_->callback("connect", info.display(),
                   {{"count", info.count}, {"address", info.address.to_string()}});
  }
  bool handshake(const handle::callback::HandshakeInfo& info) {
    nlohmann::ordered_json extra{{"version", info.version}};
    // A missing finger is written as null, so the key is present in every handshake line.
    extra["finger"] = info.finger ? nlohmann::ordered_json(*info.finger) : nullptr;
    out_->callback("handshake", info.display(), extra);
    return true;
  }
  bool register_(const handle::callback::RegisterInfo& info) {
    out_->callback("register", info.debug_text(),
                   {{"virtual_ip", info.virtual_ip.to_string()},
                    {"virtual_netmask", info.virtual_netmask.to_string()},
                    {"virtual_gateway", info.virtual_gateway.to_string()}});
    return true;
  }
  void error(const handle::callback::ErrorInfo& info) {
    nlohmann::ordered_json extra{{"code", handle::to_string(info.code)}};
    extra["msg"] = info.msg ? nlohmann::ordered_json(*info.msg) : nullptr;
    out_->callback("error", info.display(), extra);
  }
  void peer_client_list(const std::vector<handle::PeerClientInfo>& peers);
  void stop() {
    // Counted before the line goes out, so a reader who has seen the stop line also finds the call
    // in stop_calls().
    stop_calls_.fetch_add(1);
    out_->callback("stop", "");
  }

  int stop_calls() const { return stop_calls_.load(); }

 private:
  std::shared_ptr<EventWriter> out_;
  std::atomic<int> stop_calls_{0};
};

static_assert(handle::LyrCallback<ProbeCallback>);

}  // namespace lyr::probe
