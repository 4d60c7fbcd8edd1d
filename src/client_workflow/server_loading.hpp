#pragma once
// Fetching the server time and one server's decrypted settings from the config server, and the
// by-name fallback of a connect. Blocking (each step is one HTTPS request): run on the blocking
// pool. Nothing here logs a config or the machine code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client_workflow/server_config.hpp"
#include "config_server/config_server_client.hpp"
#include "util/result.hpp"

namespace vek::client_workflow {

// GET /time: `server_time` of a success envelope.
lyr::Result<std::int64_t> fetch_server_time(const ConfigServerClient& client,
                                            const std::string& machine_code);

// GET /config/{id} and its decryption with this server time; errors pass through unchanged.
lyr::Result<ServerConfig> load_server_config_with_time(const ConfigServerClient& client,
                                                       const std::string& machine_code,
                                                       std::string_view server_id,
                                                       std::int64_t server_time);

// The config of `server_id`; when that fails and `server_name` is not blank, the newest entry of
// that name in GET /configs (see the error texts in the definition).
lyr::Result<ServerConfig> resolve_server_config(const ConfigServerClient& client,
                                                const std::string& machine_code,
                                                std::int64_t server_time,
                                                std::string_view server_id,
                                                const std::optional<std::string>& server_name);

}  // namespace vek::client_workflow
