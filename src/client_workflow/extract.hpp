#pragma once
// Values taken from a raw config-server reply for the runtime state. They never fail: a reply
// whose `code` is not the integer 10000, or that lacks the members, gives nothing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "types/runtime_state_records.hpp"

namespace vek::client_workflow {

// True when the reply's `code` is a JSON integer equal to 10000 (10000.0 and "10000" are not).
bool has_success_code(const nlohmann::ordered_json& reply);

// `data.device_name` of GET /machine-codes/{code}, unchanged.
std::optional<std::string> extract_device_name(const nlohmann::ordered_json& reply);

// The entries of GET /configs, one per trimmed server name (at the place the name first
// appears, with the values of its newest entry); `last_updated`, else `lastUpdated`. The list is
// the runtime state's.
std::optional<std::vector<vek::ServerSummary>> extract_server_summaries(
    const nlohmann::ordered_json& reply);

// `data.latest_version` and `data.download_url` of GET /latest-version.
std::optional<LatestClientVersion> extract_latest_client_version(
    const nlohmann::ordered_json& reply);

}  // namespace vek::client_workflow
