/*
 * Turns JSON nodes into the config server's data records. Each overload opens the node with its
 * field list, fetches the fields by name and converts them; the list record calls the summary
 * overload for its elements. The unnamed pointer parameter is never read: its type alone selects
 * the overload, so callers may pass a null one.
 */
#include "client_workflow/records.hpp"

namespace vek::client_workflow {

lyr::Result<ServerTimeData> read_record(const JsonNode& node, const ServerTimeData*) {
  LYR_TRY_ASSIGN(const auto record,
                 RecordReader::open(node, "struct ServerTimeData", {"server_time"}, 1));
  ServerTimeData data;
  LYR_TRY_ASSIGN(const auto time, record.required("server_time"));
  LYR_TRY_ASSIGN(data.server_time, read_i64(time));
  return data;
}

lyr::Result<EncryptedConfigData> read_record(const JsonNode& node, const EncryptedConfigData*) {
  // The order of the names matters: it gives each field's index when the record arrives as an
  // array.
  LYR_TRY_ASSIGN(const auto record, RecordReader::open(node, "struct EncryptedConfigData",
                                                       {"encrypted_config", "auth_tag"}, 2));
  EncryptedConfigData data;
  LYR_TRY_ASSIGN(const auto config, record.required("encrypted_config"));
  LYR_TRY_ASSIGN(data.encrypted_config, read_string(config));
  LYR_TRY_ASSIGN(const auto tag, record.required("auth_tag"));
  // Both fields are taken as plain strings; whether they hold valid hex is not checked here.
  LYR_TRY_ASSIGN(data.auth_tag, read_string(tag));
  return data;
}

lyr::Result<ServerSummary> read_record(const JsonNode& node, const ServerSummary*) {
  // The minimum of 2 makes the third field optional in array form as well.
  LYR_TRY_ASSIGN(const auto record,
                 RecordReader::open(node, "struct ServerSummary",
                                    {"server_id", "server_name", "last_updated"}, 2));
  ServerSummary summary;
  LYR_TRY_ASSIGN(const auto id, record.required("server_id"));
  LYR_TRY_ASSIGN(summary.server_id, read_string(id));
  LYR_TRY_ASSIGN(const auto name, record.required("server_name"));
  LYR_TRY_ASSIGN(summary.server_name, read_string(name));
  LYR_TRY_ASSIGN(const auto updated, record.optional("last_updated"));
  // A missing field and an explicit null both end as an empty last_updated; a number is still an
  // error.
  if (updated) {
    LYR_TRY_ASSIGN(summary.last_updated, read_optional_string(*updated));
  }
  return summary;
}

lyr::Result<ConfigListData> read_record(const JsonNode& node, const ConfigListData*) {
  LYR_TRY_ASSIGN(const auto record,
                 RecordReader::open(node, "struct ConfigListData", {"configs"}, 1));
  LYR_TRY_ASSIGN(const auto configs, record.required("configs"));
  LYR_TRY_ASSIGN(const auto items, read_array(configs, "a sequence"));
  ConfigListData data;
  data.configs.reserve(items.size());
  for (const auto& item : items) {
    // One bad element fails the whole list. Entries sharing a name are all kept, in order.
    LYR_TRY_ASSIGN(auto summary, read_record(item, static_cast<const ServerSummary*>(nullptr)));
    data.configs.push_back(std::move(summary));
  }
  return data;
}

}  // namespace vek::client_workflow
