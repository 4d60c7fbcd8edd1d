/*
 * Runs one check from machine code to response and records its result in the manager. Both failure
 * paths return before `record_check`, so an update found earlier stays available.
 */
#include "update/update_check.hpp"

#include "update/latest_version.hpp"
#include "update/version.hpp"

namespace vek::update {

UpdateCheckResponse run_update_check(UpdateManager& manager, std::string_view base_url,
                                     const lyr::Result<std::string>& machine_code,
                                     const std::string& current_version) {
  UpdateCheckResponse response;
  response.current_version = current_version;
  if (!machine_code.ok()) {
    response.error = machine_code.error().message();
    return response;
  }
  auto latest = fetch_latest_version(base_url, kUpdatePlatform, *machine_code);
  if (!latest.ok()) {
    response.error = latest.error().message();
    return response;
  }
  response.success = true;
  // Anything but "less" counts as up to date, so a running version equal to or ahead of the
  // server's clears the recorded update. `success` is already true by then.
  if (compare_versions(current_version, latest->latest_version) != std::weak_ordering::less) {
    manager.record_check(std::nullopt);
    return response;
  }
  manager.record_check(
      UpdateInfoPayload{current_version, latest->latest_version, latest->download_url});
  response.update_available = true;
  response.latest_version = latest->latest_version;
  response.download_url = latest->download_url;
  return response;
}

}  // namespace vek::update
