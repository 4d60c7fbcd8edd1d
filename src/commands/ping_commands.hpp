#pragma once
// Bodies of ping_server and speed_test_servers. Blocking: one ping takes up to 5 seconds; a
// speed test about as long as its slowest servers, a bounded number measured at once.
//
// speed_test_servers obtains the machine code and the server time once (either failing fails
// the command with its outermost message), then measures every id. Its collaborators are
// parameters so this header needs only their calls:
//   machine_codes.get_or_generate()              -> lyr::Result<std::string>
//   fetch_time(machine_code)                     -> lyr::Result<std::int64_t>
//   load_address(machine_code, server_id, time)  -> lyr::Result<std::string>   (the server IP of
//                                                    load_server_config_with_time)
// The overload with a ConfigServerClient wires these to the config server.

#include <cstdint>
#include <string>
#include <utility>

#include "client_workflow/server_loading.hpp"
#include "config_server/config_server_client.hpp"
#include "ping/ping.hpp"
#include "ping/speed_test.hpp"
#include "types/speed_test_records.hpp"
#include "util/result.hpp"

namespace vek {

PingResponse ping_server(const std::string& server_ip);

template <class MachineCodes, class FetchTime, class LoadAddress>
lyr::Result<SpeedTestResponse> speed_test_servers(const MachineCodes& machine_codes,
                                                  FetchTime&& fetch_time,
                                                  LoadAddress&& load_address,
                                                  const SpeedTestRequest& request) {
  lyr::Result<std::string> machine_code = machine_codes.get_or_generate();
  if (!machine_code) return lyr::Error(machine_code.error().message());
  lyr::Result<std::int64_t> server_time = fetch_time(*machine_code);
  if (!server_time) return lyr::Error(server_time.error().message());
  const std::string& code = *machine_code;
  const std::int64_t time = *server_time;
  return speed_test::run_speed_test(
      request.server_ids,
      [&](const std::string& server_id) -> lyr::Result<std::string> {
        return load_address(code, server_id, time);
      },
      [](const std::string& host) { return ping::ping_host(host); });
}

template <class MachineCodes>
lyr::Result<SpeedTestResponse> speed_test_servers(const MachineCodes& machine_codes,
                                                  const ConfigServerClient& client,
                                                  const SpeedTestRequest& request) {
  return speed_test_servers(
      machine_codes,
      [&](const std::string& code) { return client_workflow::fetch_server_time(client, code); },
      [&](const std::string& code, const std::string& server_id,
          std::int64_t time) -> lyr::Result<std::string> {
        LYR_TRY_ASSIGN(auto config, client_workflow::load_server_config_with_time(client, code,
                                                                                  server_id, time));
        return std::move(config.server_ip);
      },
      request);
}

}  // namespace vek
