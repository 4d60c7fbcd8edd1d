/*
 * Encodes runtime state entries as JSON objects, and the connection status as a bare JSON string
 * taken from to_string.
 */
#include "types/runtime_state_records.hpp"

#include "types/json_write.hpp"

namespace vek {

std::string_view to_string(LyrConnectedStatus status) {
  switch (status) {
    case LyrConnectedStatus::connecting:
      return "connecting";
    case LyrConnectedStatus::connected:
      return "connected";
    case LyrConnectedStatus::disconnected:
      // Leaves the switch for the final return, so a value outside the enumerators also gives
      // "disconnected" instead of running off the end of the function.
      break;
  }
  return "disconnected";
}

void to_json(Json& out, const ServerSummary& value) {
  out = Json::object();
  out["server_id"] = value.server_id;
  out["server_name"] = value.server_name;
  put_if_present(out, "last_updated", value.last_updated);
}

void to_json(Json& out, const LyrDevice& value) {
  out = Json::object();
  out["name"] = value.name;
  out["ip"] = value.ip;
  out["latency"] = value.latency;
}

void to_json(Json& out, const LatestClientVersion& value) {
  out = Json::object();
  out["version"] = value.version;
  // This key is camelCase, unlike the snake_case keys of ServerSummary.
  out["downloadUrl"] = value.download_url;
}

void to_json(Json& out, LyrConnectedStatus value) {
  out = std::string(to_string(value));
}

}  // namespace vek
