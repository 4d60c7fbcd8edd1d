#pragma once
// Choosing among "/configs" entries of one name: names compare after trimming Unicode white
// space (case-sensitive); the greatest `last_updated` text wins (byte-wise), ties go to the later
// entry, and an entry without `last_updated` wins only over entries that lack it too.

#include <optional>
#include <string_view>
#include <vector>

#include "client_workflow/records.hpp"

namespace vek::client_workflow {

// Does a later entry replace the one kept so far?
bool replaces_kept_entry(const std::optional<std::string>& kept_last_updated,
                         const std::optional<std::string>& later_last_updated);

bool same_server_name(std::string_view a, std::string_view b);

// A copy of the newest entry named `name`, or nothing.
std::optional<ServerSummary> select_latest_server_by_name(const std::vector<ServerSummary>& configs,
                                                          std::string_view name);

}  // namespace vek::client_workflow
