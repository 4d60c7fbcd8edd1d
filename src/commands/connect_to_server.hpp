#pragma once
// Body of connect_to_server: the machine code, the server time, the server's decrypted settings
// (by id, else the newest server of the requested name), then the previous engine stopped and
// the new one started; on success the connected server is recorded in the session store, the
// engine manager, the runtime state and the settings (lastConnectedServerId, ...Name).
//
// Until the settings are known nothing changes: a failure there fails the command and a running
// engine keeps running. A failed engine start is an answer with `success` false, not a failure.
// Blocking (up to four HTTPS requests, the engine stop and start): run on the blocking pool.
// The token and password go to the engine and the session store only, never to a log.
//
// The services are template parameters so this header needs only their calls:
//   Manager       get_info() -> LyrInfoResponse, kill_all() -> KillAllLyrResponse,
//                 start(StartLyrRequest, std::string) -> StartLyrResponse,
//                 set_connected_server_name(std::string)
//   MachineCodes  get_or_generate() -> lyr::Result<std::string>
//   RuntimeState  apply_connect(id, name, optional ip), apply_disconnect()
//   SessionStore  set(ConnectedServerSession), clear()
//   Settings      set(std::string key, nlohmann::json) -> lyr::Status

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "client_workflow/server_loading.hpp"
#include "config_server/config_server_client.hpp"
#include "types/connect_records.hpp"
#include "types/lyr_records.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace vek {

inline constexpr const char* kLastConnectedServerIdKey = "lastConnectedServerId";
inline constexpr const char* kLastConnectedServerNameKey = "lastConnectedServerName";

inline const lyr::log::Logger& connect_log() {
  static const lyr::log::Logger log("vek_desk_client_lib::client_workflow");
  return log;
}

template <class Manager, class MachineCodes, class RuntimeState, class SessionStore, class Settings>
lyr::Result<ConnectServerResponse> connect_to_server(Manager& manager,
                                                     const MachineCodes& machine_codes,
                                                     const ConfigServerClient& client,
                                                     RuntimeState& runtime, SessionStore& sessions,
                                                     Settings& settings,
                                                     const ConnectServerRequest& request) {
  const LyrInfoResponse before = manager.get_info();
  const bool engine_was_running = before.status == "connected" || before.status == "connecting";

  LYR_TRY_ASSIGN(const std::string code, machine_codes.get_or_generate());
  LYR_TRY_ASSIGN(const std::int64_t server_time, client_workflow::fetch_server_time(client, code));
  LYR_TRY_ASSIGN(client_workflow::ServerConfig config,
                 client_workflow::resolve_server_config(client, code, server_time,
                                                        request.server_id, request.server_name));

  const KillAllLyrResponse cleanup = manager.kill_all();
  if (!cleanup.success) {
    connect_log().warn("failed to fully cleanup previous LYR session before connect: {}",
                       cleanup.error.value_or(""));
  }
  const bool previous_stopped = engine_was_running && cleanup.success;

  const StartLyrResponse started =
      manager.start(StartLyrRequest{config.token, request.device_name, config.server_ip,
                                    config.server_port, config.password},
                    code);
  if (!started.success) {
    sessions.clear();
    if (previous_stopped) runtime.apply_disconnect();
  } else {
    sessions.set({config.server_id, config.server_name, config.server_ip, config.server_api_port,
                  config.token, config.password});
    (void)manager.set_connected_server_name(config.server_name);
    runtime.apply_connect(config.server_id, config.server_name, started.ip);
    if (auto saved = settings.set(kLastConnectedServerIdKey, nlohmann::json(config.server_id));
        !saved) {
      connect_log().warn("failed to persist last connected server id: {}",
                         saved.error().to_string());
    }
    if (auto saved = settings.set(kLastConnectedServerNameKey, nlohmann::json(config.server_name));
        !saved) {
      connect_log().warn("failed to persist last connected server name: {}",
                         saved.error().to_string());
    }
  }
  return ConnectServerResponse{started.success,    previous_stopped, config.server_id,
                               config.server_name, started.ip,       started.error};
}

}  // namespace vek
