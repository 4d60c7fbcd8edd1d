#pragma once
// Records of connect_to_server.
//
// ConnectServerRequest, keys in order: serverId (required), serverName (string, or null or absent
// for none), deviceName (required); also read from an array of 3 elements, in which a missing
// second element is a none serverName.
// ConnectServerResponse: {"success","previousConnectionStopped","serverId","serverName","ip",
// "error"}; each of the four strings left out when none.

#include <optional>
#include <string>

#include "types/json_read.hpp"

namespace vek {

struct ConnectServerRequest {
  std::string server_id;
  std::optional<std::string> server_name;
  std::string device_name;

  static lyr::Result<ConnectServerRequest> read(const Json& value);
  bool operator==(const ConnectServerRequest&) const = default;
};

struct ConnectServerResponse {
  bool success = false;
  bool previous_connection_stopped = false;
  std::optional<std::string> server_id;
  std::optional<std::string> server_name;
  std::optional<std::string> ip;
  std::optional<std::string> error;

  bool operator==(const ConnectServerResponse&) const = default;
};

void to_json(Json& out, const ConnectServerResponse& value);

}  // namespace vek
