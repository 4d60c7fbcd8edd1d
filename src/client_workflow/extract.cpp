/*
 * Pulls single values out of a raw JSON reply by probing it leniently. The extractors share one
 * gate: the success code is checked first, then `data` is looked up, then its members. A failed
 * probe yields nullopt rather than an error, so callers can't tell a refused reply from a
 * malformed one.
 */
#include "client_workflow/extract.hpp"

#include <cstdint>

#include "client_workflow/records.hpp"
#include "client_workflow/server_choice.hpp"

namespace vek::client_workflow {
namespace {

using Json = nlohmann::ordered_json;

// `data` of a success reply, or nothing.
const Json* success_data(const Json& reply) {
  // The returned pointer points into `reply`, so it is valid only while the reply lives unchanged.
  // `data` may be of any JSON type, null included; callers must check.
  if (!has_success_code(reply)) return nullptr;
  const auto data = reply.find("data");
  return data == reply.end() ? nullptr : &*data;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool has_success_code(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto code = reply.find("code");
  // is_number_integer also holds for unsigned values, so both storage kinds reach the comparison
  // below.
  if (code == reply.end() || !code->is_number_integer()) return false;
  return code->is_number_unsigned()
             ? code->get<std::uint64_t>() == static_cast<std::uint64_t>(kSuccessCode)
             : code->get<std::int64_t>() == kSuccessCode;
}

std::optional<std::string> extract_device_name(const Json& reply) {
  const Json* data = success_data(reply);
  if (data == nullptr) return std::nullopt;
  return string_member(*data, "device_name");
}

std::optional<std::vector<vek::ServerSummary>> extract_server_summaries(const Json& reply) {
  const Json* data = success_data(reply);
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const auto configs = data->find("configs");
  if (configs == data->end() || !configs->is_array()) return std::nullopt;

  std::vector<vek::ServerSummary> list;
  for (const auto& element : *configs) {
    auto id = string_member(element, "server_id");
    auto name = string_member(element, "server_name");
    // An element without a string id and name is skipped, and the rest of the list still counts.
    if (!id || !name) continue;
    vek::ServerSummary entry{std::move(*id), std::move(*name), std::nullopt};
    // The fallback depends on presence, not type: a null `last_updated` leaves the time empty even
    // if `lastUpdated` holds a string.
    entry.last_updated = element.contains("last_updated") ? string_member(element, "last_updated")
                                                          : string_member(element, "lastUpdated");
    bool matched = false;
    for (auto& kept : list) {
      if (!same_server_name(kept.server_name, entry.server_name)) continue;
      // Replacing in place keeps the name's first position. On equal times the later entry wins.
      if (replaces_kept_entry(kept.last_updated, entry.last_updated)) kept = std::move(entry);
      matched = true;
      break;
    }
    if (!matched) list.push_back(std::move(entry));
  }
  return list;
}

std::optional<LatestClientVersion> extract_latest_client_version(const Json& reply) {
  const Json* data = success_data(reply);
  if (data == nullptr) return std::nullopt;
  auto version = string_member(*data, "latest_version");
  auto url = string_member(*data, "download_url");
  if (!version || !url) return std::nullopt;
  return LatestClientVersion{std::move(*version), std::move(*url)};
}

}  // namespace vek::client_workflow
