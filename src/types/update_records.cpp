/*
 * Encodes the update records as JSON objects, with keys in the order they are assigned. The check
 * reply carries versions and download address as flat keys, while the status reply nests them.
 */
#include "types/update_records.hpp"

#include "types/json_write.hpp"

namespace vek {

void to_json(Json& out, const UpdateInfoPayload& value) {
  out = Json::object();
  out["currentVersion"] = value.current_version;
  out["latestVersion"] = value.latest_version;
  out["downloadUrl"] = value.download_url;
}

void to_json(Json& out, const UpdateCheckResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  out["updateAvailable"] = value.update_available;
  // Each optional is tested on its own, so any mix of these four keys can appear.
  put_if_present(out, "currentVersion", value.current_version);
  put_if_present(out, "latestVersion", value.latest_version);
  put_if_present(out, "downloadUrl", value.download_url);
  put_if_present(out, "error", value.error);
}

void to_json(Json& out, const UpdateStatusResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  out["updateAvailable"] = value.update_available;
  // When present, this becomes a nested object written by the UpdateInfoPayload encoder above.
  put_if_present(out, "updateInfo", value.update_info);
  put_if_present(out, "error", value.error);
}

}  // namespace vek
