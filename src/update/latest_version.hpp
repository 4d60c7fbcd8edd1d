#pragma once
// Asks the config server which client version is the latest for a platform:
// GET "{base}/latest-version?platform={platform}" with X-Machine-Code, 10-second time-out. The
// reply is read up to 4 MiB; redirects are followed only within the base URL's scheme, host and
// port, so the machine code never reaches another origin.
// Errors (outermost message): "failed to request latest version" (no reply, a reply past 4 MiB,
// a redirect elsewhere), "latest version request failed" (status 400 or above), "failed to parse
// latest version response" (the body broke off after the head, or is not one JSON value),
// "latest version response missing data field", "latest version missing latest_version",
// "latest version missing download_url".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::update {

inline constexpr std::uint64_t kMaxReplyBytes = 4 * 1024 * 1024;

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
