#pragma once
// Records of ping_server and speed_test_servers.
//
// SpeedTestRequest: {"serverIds": [string...]} (may be empty), or a 1-element array.
// PingResponse: {"success","ping","error","timeout"}: `ping` always written (null when none),
// `error` left out when none, `timeout` written only when true.
// SpeedTestItem: {"serverId","ping","error","timeout"} with the same rules as PingResponse.
// SpeedTestResponse: {"success","results","totalServers","successCount","timeoutCount",
// "failCount","error"}: `results` always written, `error` left out when none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json_read.hpp"

namespace vek {

struct SpeedTestRequest {
  std::vector<std::string> server_ids;

  static lyr::Result<SpeedTestRequest> read(const Json& value);
  bool operator==(const SpeedTestRequest&) const = default;
};

struct PingResponse {
  bool success = false;
  std::optional<std::uint32_t> ping;  // whole milliseconds
  std::optional<std::string> error;
  bool timeout = false;

  bool operator==(const PingResponse&) const = default;
};

struct SpeedTestItem {
  std::string server_id;  // as the page gave it
  std::optional<std::uint32_t> ping;
  std::optional<std::string> error;
  bool timeout = false;

  bool operator==(const SpeedTestItem&) const = default;
};

struct SpeedTestResponse {
  bool success = false;
  std::vector<SpeedTestItem> results;
  std::uint64_t total_servers = 0;
  std::uint64_t success_count = 0;  // results with a ping
  std::uint64_t timeout_count = 0;  // results whose timeout is true
  std::uint64_t fail_count = 0;     // the rest, never below 0
  std::optional<std::string> error;

  // A successful test over these results, with the counts formed from them.
  static SpeedTestResponse from_results(std::vector<SpeedTestItem> results);
  bool operator==(const SpeedTestResponse&) const = default;
};

void to_json(Json& out, const PingResponse& value);
void to_json(Json& out, const SpeedTestItem& value);
void to_json(Json& out, const SpeedTestResponse& value);

}  // namespace vek
