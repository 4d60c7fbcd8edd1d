/*
 * Reads the connect request through a field table and writes the response as a JSON object.
 * nlohmann finds to_json by argument-dependent lookup, so it must stay in the namespace of its
 * type.
 */
#include "types/connect_records.hpp"

#include <array>

#include "types/json_write.hpp"
#include "types/record_reader.hpp"

namespace vek {

lyr::Result<ConnectServerRequest> ConnectServerRequest::read(const Json& value) {
  static constexpr std::array<FieldSpec<ConnectServerRequest>, 3> kFields{
      required_field<&ConnectServerRequest::server_id>("serverId"),
      optional_field<&ConnectServerRequest::server_name>("serverName"),
      required_field<&ConnectServerRequest::device_name>("deviceName"),
  };
  return read_fields(value, "ConnectServerRequest", kFields);
}

void to_json(Json& out, const ConnectServerResponse& value) {
  // Replaces whatever `out` held; both flags are then written on success and failure alike.
  out = Json::object();
  out["success"] = value.success;
  out["previousConnectionStopped"] = value.previous_connection_stopped;
  put_if_present(out, "serverId", value.server_id);
  put_if_present(out, "serverName", value.server_name);
  put_if_present(out, "ip", value.ip);
  put_if_present(out, "error", value.error);
}

}  // namespace vek
