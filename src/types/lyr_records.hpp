#pragma once
// Records of the engine commands and of the engine state the page sees.
//
// StartLyrRequest (argument `request` of start_lyr), keys in order: token, deviceName, serverIp,
// serverPort (integer 0..65535), password; all required; also read from a 5-element array.
// StartLyrResponse: {"success","ip","error"}; `ip` and `error` left out when none.
// KillAllLyrResponse: {"success","killed","error"}; `error` left out when none.
// LyrInfoResponse: {"success","status","other_devices","current_ip","error"}; `status`,
// `current_ip` and `error` left out when none, `other_devices` always written.
// PeerDeviceResponse: {"device_name","ip","ping"}, all always written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json_read.hpp"

namespace vek {

struct StartLyrRequest {
  std::string token;
  std::string device_name;
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string password;

  static lyr::Result<StartLyrRequest> read(const Json& value);
  bool operator==(const StartLyrRequest&) const = default;
};

struct StartLyrResponse {
  bool success = false;
  std::optional<std::string> ip;  // the virtual IPv4 address received
  std::optional<std::string> error;

  bool operator==(const StartLyrResponse&) const = default;
};

struct KillAllLyrResponse {
  bool success = false;
  bool killed = false;
  std::optional<std::string> error;

  bool operator==(const KillAllLyrResponse&) const = default;
};

struct PeerDeviceResponse {
  std::string device_name;
  std::string ip;
  std::string ping;  // route round trip as decimal text, or "检测中"

  bool operator==(const PeerDeviceResponse&) const = default;
};

// Equality (field by field, texts byte for byte) decides whether the engine state changed.
struct LyrInfoResponse {
  bool success = false;
  std::optional<std::string> status;  // "connecting", "connected" or "disconnected"
  std::vector<PeerDeviceResponse> other_devices;
  std::optional<std::string> current_ip;
  std::optional<std::string> error;

  bool operator==(const LyrInfoResponse&) const = default;
};

void to_json(Json& out, const StartLyrResponse& value);
void to_json(Json& out, const KillAllLyrResponse& value);
void to_json(Json& out, const PeerDeviceResponse& value);
void to_json(Json& out, const LyrInfoResponse& value);

}  // namespace vek
