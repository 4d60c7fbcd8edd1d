/*
 * Gets the server time and a server's settings through the config client, and finds a server again
 * by name when its id no longer loads. Each reply first has to parse as a success payload; the
 * encrypted one is then decrypted with the machine code and the server time the caller passes in.
 * The time is therefore fetched first and reused for later loads.
 */
#include "client_workflow/server_loading.hpp"

#include "client_workflow/records.hpp"
#include "client_workflow/server_choice.hpp"
#include "text/unicode_space.hpp"

namespace vek::client_workflow {

lyr::Result<std::int64_t> fetch_server_time(const ConfigServerClient& client,
                                            const std::string& machine_code) {
  LYR_TRY_ASSIGN(const auto reply, client.get_server_time(machine_code));
  LYR_TRY_ASSIGN(const auto data, parse_success_payload<ServerTimeData>(reply));
  return data.server_time;
}

// The machine code serves twice, in the request and in the key, so both must get the same text.
lyr::Result<ServerConfig> load_server_config_with_time(const ConfigServerClient& client,
                                                       const std::string& machine_code,
                                                       std::string_view server_id,
                                                       std::int64_t server_time) {
  LYR_TRY_ASSIGN(const auto reply, client.get_config(server_id, machine_code));
  LYR_TRY_ASSIGN(const auto data, parse_success_payload<EncryptedConfigData>(reply));
  return decrypt_server_config(machine_code, server_time, data.encrypted_config, data.auth_tag);
}

namespace {

// Finding no entry of that name is reported as NotFound.
lyr::Result<ServerSummary> find_by_name(const ConfigServerClient& client,
                                        const std::string& machine_code, const std::string& name) {
  LYR_TRY_ASSIGN(const auto reply, client.get_all_configs(machine_code));
  LYR_TRY_ASSIGN(const auto list, parse_success_payload<ConfigListData>(reply));
  auto chosen = select_latest_server_by_name(list.configs, name);
  if (!chosen)
    return lyr::Error("target node not found by name: " + name, lyr::ErrorKind::NotFound);
  return std::move(*chosen);
}

}  // namespace

// Any failure of the id lookup leads to the name lookup, not just an unknown id. The longest path
// makes three requests: config by id, the list, then config by the id found there.
lyr::Result<ServerConfig> resolve_server_config(const ConfigServerClient& client,
                                                const std::string& machine_code,
                                                std::int64_t server_time,
                                                std::string_view server_id,
                                                const std::optional<std::string>& server_name) {
  auto by_id = load_server_config_with_time(client, machine_code, server_id, server_time);
  if (by_id) return by_id;
  // A missing name and one of only white space both become empty, and the id lookup's own error is
  // then returned.
  const std::string name =
      server_name ? std::string(text::trim_unicode_space(*server_name)) : std::string();
  if (name.empty()) return by_id;

  auto entry = find_by_name(client, machine_code, name);
  if (!entry) {
    return std::move(entry).error().context(
        "failed to resolve current node by name after id lookup failed: " + name);
  }
  // by_id is left intact until here because its message is quoted if this second load fails too.
  auto by_name = load_server_config_with_time(client, machine_code, entry->server_id, server_time);
  if (!by_name) {
    return std::move(by_name).error().context("failed to load config for current node " + name +
                                              " (" + entry->server_id +
                                              ") after old id failed: " + by_id.error().message());
  }
  return by_name;
}

}  // namespace vek::client_workflow
