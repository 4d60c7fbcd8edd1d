#pragma once
// Records of the update commands.
//
// UpdateInfoPayload: {"currentVersion","latestVersion","downloadUrl"}, always all three.
// UpdateCheckResponse: {"success","updateAvailable","currentVersion","latestVersion",
// "downloadUrl","error"}; each of the four strings left out when none.
// UpdateStatusResponse: {"success","updateAvailable","updateInfo","error"}; `updateInfo` and
// `error` left out when none.

#include <optional>
#include <string>

#include "types/json_read.hpp"

namespace vek {

struct UpdateInfoPayload {
  std::string current_version;  // the running client's version
  std::string latest_version;   // the version the config server offers
  std::string download_url;

  bool operator==(const UpdateInfoPayload&) const = default;
};

struct UpdateCheckResponse {
  bool success = false;
  bool update_available = false;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> error;

  bool operator==(const UpdateCheckResponse&) const = default;
};

struct UpdateStatusResponse {
  bool success = false;
  bool update_available = false;
  std::optional<UpdateInfoPayload> update_info;
  std::optional<std::string> error;

  bool operator==(const UpdateStatusResponse&) const = default;
};

void to_json(Json& out, const UpdateInfoPayload& value);
void to_json(Json& out, const UpdateCheckResponse& value);
void to_json(Json& out, const UpdateStatusResponse& value);

}  // namespace vek
