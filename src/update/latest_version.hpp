#pragma once
// Asks the config server which client version is the latest for a platform:
// GET "{base}/latest-version?platform={platform}" with X-Machine-Code, 10-second time-out.
// Errors (outermost message): "failed to request latest version" (no reply), "latest version
// request failed" (status 400 or above), "failed to parse latest version response", "latest
// version response missing data field", "latest version missing latest_version", "latest version
// missing download_url".

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::update {

struct LatestVersion {
  std::string latest_version;
  std::string download_url;
};

// The reply body's `data.latest_version` and `data.download_url` (the last three errors above).
lyr::Result<LatestVersion> read_latest_version(std::string_view body);

lyr::Result<LatestVersion> fetch_latest_version(
    std::string_view base_url, std::string_view platform, const std::string& machine_code,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vek::update
