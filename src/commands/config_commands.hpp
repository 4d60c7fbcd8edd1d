#pragma once
// Bodies of get_machine_code and the config commands. Blocking (one HTTPS request each, after
// the machine code): they run on the run time's blocking pool. Each answers the config server's
// JSON as it came, whatever its `code`, or fails with the error whose outermost message is the
// command's failure text. Nothing is retried or cached here.
//
// The machine-code service and the runtime state are template parameters so this header needs
// only their calls: `get_or_generate() -> lyr::Result<std::string>`, and `set_servers`,
// `set_device_name`, `set_latest_client_version` of AppRuntimeState. The runtime state is
// changed only by an answer whose `code` is the integer 10000.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "client_workflow/extract.hpp"
#include "config_server/config_server_client.hpp"
#include "util/result.hpp"

namespace vek {

using ConfigReply = lyr::Result<nlohmann::ordered_json>;

namespace config_commands_detail {

inline ConfigReply value_of(lyr::Result<config_server::JsonReply> reply) {
  if (!reply) return std::move(reply).error();
  return std::move(reply->value);
}

}  // namespace config_commands_detail

template <class MachineCodes>
lyr::Result<std::string> get_machine_code(const MachineCodes& machine_codes) {
  return machine_codes.get_or_generate();
}

template <class MachineCodes>
ConfigReply config_get_server_time(const ConfigServerClient& client,
                                   const MachineCodes& machine_codes) {
  LYR_TRY_ASSIGN(auto code, machine_codes.get_or_generate());
  return config_commands_detail::value_of(client.get_server_time(code));
}

template <class MachineCodes, class RuntimeState>
ConfigReply config_get_all_configs(const ConfigServerClient& client,
                                   const MachineCodes& machine_codes, RuntimeState& runtime) {
  LYR_TRY_ASSIGN(auto code, machine_codes.get_or_generate());
  LYR_TRY_ASSIGN(auto reply, config_commands_detail::value_of(client.get_all_configs(code)));
  if (auto servers = client_workflow::extract_server_summaries(reply)) {
    runtime.set_servers(std::move(*servers));
  }
  return reply;
}

template <class MachineCodes>
ConfigReply config_get_config(const ConfigServerClient& client, const MachineCodes& machine_codes,
                              const std::string& server_id) {
  LYR_TRY_ASSIGN(auto code, machine_codes.get_or_generate());
  return config_commands_detail::value_of(client.get_config(server_id, code));
}

template <class MachineCodes, class RuntimeState>
ConfigReply config_bind_machine_code(const ConfigServerClient& client,
                                     const MachineCodes& machine_codes, RuntimeState& runtime,
                                     const std::string& device_name) {
  LYR_TRY_ASSIGN(auto code, machine_codes.get_or_generate());
  const nlohmann::json body = {{"machine_code", code}, {"device_name", device_name}};
  LYR_TRY_ASSIGN(auto reply, config_commands_detail::value_of(client.request_json(
                                 "POST", "/bind-machine-code", std::nullopt, body)));
  if (client_workflow::has_success_code(reply)) runtime.set_device_name(device_name);
  return reply;
}

template <class MachineCodes, class RuntimeState>
ConfigReply config_get_machine_code_detail(const ConfigServerClient& client,
                                           const MachineCodes& machine_codes,
                                           RuntimeState& runtime) {
  LYR_TRY_ASSIGN(auto code, machine_codes.get_or_generate());
  LYR_TRY_ASSIGN(auto reply, config_commands_detail::value_of(client.request_json(
                                 "GET", "/machine-codes/" + config_server::path_segment(code))));
  if (auto name = client_workflow::extract_device_name(reply)) {
    runtime.set_device_name(std::move(*name));
  }
  return reply;
}

template <class MachineCodes, class RuntimeState>
ConfigReply config_update_device_name(const ConfigServerClient& client,
                                      const MachineCodes& machine_codes, RuntimeState& runtime,
                                      const std::string& new_name) {
  LYR_TRY_ASSIGN(auto code, machine_codes.get_or_generate());
  const nlohmann::json body = {{"machine_code", code}, {"new_device_name", new_name}};
  LYR_TRY_ASSIGN(auto reply, config_commands_detail::value_of(client.request_json(
                                 "PUT", "/update-device-name", std::nullopt, body)));
  if (client_workflow::has_success_code(reply)) runtime.set_device_name(new_name);
  return reply;
}

// Needs no machine code: it works on a computer whose code cannot be computed.
inline ConfigReply config_have_device_name(const ConfigServerClient& client,
                                           const std::string& device_name) {
  return config_commands_detail::value_of(client.have_device_name(device_name));
}

// An absent platform is asked for as "windows", whatever the client runs on.
template <class MachineCodes, class RuntimeState>
ConfigReply config_get_latest_version(const ConfigServerClient& client,
                                      const MachineCodes& machine_codes, RuntimeState& runtime,
                                      const std::optional<std::string>& platform) {
  LYR_TRY_ASSIGN(auto code, machine_codes.get_or_generate());
  const std::string path =
      "/latest-version?platform=" + config_server::path_segment(platform.value_or("windows"));
  LYR_TRY_ASSIGN(auto reply,
                 config_commands_detail::value_of(client.request_json("GET", path, code)));
  if (auto version = client_workflow::extract_latest_client_version(reply)) {
    runtime.set_latest_client_version(std::move(*version));
  }
  return reply;
}

}  // namespace vek
