#pragma once
// Entry records of the application runtime state (the snapshot itself lives with the state).
//
// ServerSummary: {"server_id","server_name","last_updated"}; `last_updated` left out when none.
// LyrDevice: {"name","ip","latency"}, all always written.
// LatestClientVersion: {"version","downloadUrl"}.
// LyrConnectedStatus: written as "disconnected", "connecting" or "connected".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/json_read.hpp"

namespace vek {

struct ServerSummary {
  std::string server_id;
  std::string server_name;
  std::optional<std::string> last_updated;

  bool operator==(const ServerSummary&) const = default;
};

struct LyrDevice {
  std::string name;
  std::string ip;
  std::string latency;  // the peer entry's ping text, unchanged

  bool operator==(const LyrDevice&) const = default;
};

struct LatestClientVersion {
  std::string version;
  std::string download_url;

  bool operator==(const LatestClientVersion&) const = default;
};

enum class LyrConnectedStatus : std::uint8_t { disconnected, connecting, connected };

std::string_view to_string(LyrConnectedStatus status);

void to_json(Json& out, const ServerSummary& value);
void to_json(Json& out, const LyrDevice& value);
void to_json(Json& out, const LatestClientVersion& value);
void to_json(Json& out, LyrConnectedStatus value);

}  // namespace vek
