#pragma once
// EmbeddedLyrCallback: the client's side of the engine's callback interface, bound to the engine
// at compile time. It holds nothing but its session's CallbackState and turns each report into
// the state's flags and texts (see CallbackState). Called on engine threads; never blocks on the
// engine. Reports log with the target "vek_desk_client_lib::lyr_manager".

#include <memory>
#include <string>
#include <vector>

#include "handle/callback.hpp"
#include "lyr_manager/callback_state.hpp"

namespace vek {

class EmbeddedLyrCallback {
 public:
  explicit EmbeddedLyrCallback(std::shared_ptr<CallbackState> state) : state_(std::move(state)) {}

  void success();
  void create_tun(const lyr::handle::callback::DeviceInfo& info);
  void connect(const lyr::handle::callback::ConnectInfo& info);
  bool handshake(const lyr::handle::callback::HandshakeInfo& info);
  bool register_(const lyr::handle::callback::RegisterInfo& info);
  void error(const lyr::handle::callback::ErrorInfo& info);
  void peer_client_list(const std::vector<lyr::handle::PeerClientInfo>& peers);
  void stop();

  const std::shared_ptr<CallbackState>& state() const { return state_; }

 private:
  std::shared_ptr<CallbackState> state_;
};

static_assert(lyr::handle::LyrCallback<EmbeddedLyrCallback>);

// The user's message for an engine error report.
std::string lyr_error_message(const lyr::handle::callback::ErrorInfo& info);
// Errors that end a start in progress.
bool is_fatal_for_start(lyr::handle::ErrorType code);

// True on a thread while it runs one of the engine's callbacks (an engine thread).
bool in_engine_callback();

}  // namespace vek
