#pragma once
// One update check: the latest version for the platform from the config server, compared with
// the running version; a newer one becomes the available update, otherwise the available update
// and any downloaded installer are forgotten. A failed check changes nothing and answers
// `success` false with the failure's outermost message.

#include <string>
#include <string_view>

#include "types/update_records.hpp"
#include "update/update_manager.hpp"
#include "util/result.hpp"

namespace vek::update {

inline constexpr std::string_view kUpdatePlatform = "macos";

UpdateCheckResponse run_update_check(UpdateManager& manager, std::string_view base_url,
                                     const lyr::Result<std::string>& machine_code,
                                     const std::string& current_version);

}  // namespace vek::update
