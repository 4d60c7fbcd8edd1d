/*
 * Decides which of several entries with the same server name counts. Names are compared after
 * trimming, and times as text, without parsing them as dates.
 */
#include "client_workflow/server_choice.hpp"

#include "text/unicode_space.hpp"

namespace vek::client_workflow {

bool replaces_kept_entry(const std::optional<std::string>& kept_last_updated,
                         const std::optional<std::string>& later_last_updated) {
  // A kept entry without a time gives way to any later one, even one that has no time either.
  if (!kept_last_updated) return true;
  // std::string compares bytes as unsigned char: a proper prefix is smaller.
  return later_last_updated && *later_last_updated >= *kept_last_updated;
}

bool same_server_name(std::string_view a, std::string_view b) {
  return text::trim_unicode_space(a) == text::trim_unicode_space(b);
}

std::optional<ServerSummary> select_latest_server_by_name(const std::vector<ServerSummary>& configs,
                                                          std::string_view name) {
  std::optional<ServerSummary> chosen;
  for (const auto& entry : configs) {
    if (!same_server_name(entry.server_name, name)) continue;
    // Testing `chosen` first guards the dereference after it.
    if (!chosen || replaces_kept_entry(chosen->last_updated, entry.last_updated)) chosen = entry;
  }
  return chosen;
}

}  // namespace vek::client_workflow
