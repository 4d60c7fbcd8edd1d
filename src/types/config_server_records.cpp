/*
 * Reads each record by passing read_fields a compile-time table that ties JSON keys to members.
 * The order of a table's entries is also the order of the record's array form, so moving an entry
 * changes which element fills which member. The record name is passed as plain text and does not
 * follow a renamed type.
 */
#include "types/config_server_records.hpp"

namespace vek {

lyr::Result<ServerTimeData> ServerTimeData::read(const Json& value) {
  static constexpr std::array<FieldSpec<ServerTimeData>, 1> kFields{
      required_field<&ServerTimeData::server_time>("server_time"),
  };
  return read_fields(value, "ServerTimeData", kFields);
}

lyr::Result<EncryptedConfigData> EncryptedConfigData::read(const Json& value) {
  // Both values remain text here; their hexadecimal digits are not decoded at this step.
  static constexpr std::array<FieldSpec<EncryptedConfigData>, 2> kFields{
      required_field<&EncryptedConfigData::encrypted_config>("encrypted_config"),
      required_field<&EncryptedConfigData::auth_tag>("auth_tag"),
  };
  return read_fields(value, "EncryptedConfigData", kFields);
}

lyr::Result<client_workflow::ServerSummary> client_workflow::ServerSummary::read(
    const Json& value) {
  static constexpr std::array<FieldSpec<ServerSummary>, 3> kFields{
      required_field<&ServerSummary::server_id>("server_id"),
      required_field<&ServerSummary::server_name>("server_name"),
      optional_field<&ServerSummary::last_updated>("last_updated"),
  };
  return read_fields(value, "ServerSummary", kFields);
}

lyr::Result<ConfigListData> ConfigListData::read(const Json& value) {
  static constexpr std::array<FieldSpec<ConfigListData>, 1> kFields{
      required_field<&ConfigListData::configs>("configs"),
  };
  return read_fields(value, "ConfigListData", kFields);
}

}  // namespace vek
