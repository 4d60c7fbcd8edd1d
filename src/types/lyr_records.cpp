/*
 * Turns JSON into a start request through a table of fields, and turns engine replies into JSON
 * objects. Json keeps insertion order, so the order of the assignments in an encoder is the key
 * order of the text.
 */
#include "types/lyr_records.hpp"

#include <array>

#include "types/json_write.hpp"
#include "types/record_reader.hpp"

namespace vek {

lyr::Result<StartLyrRequest> StartLyrRequest::read(const Json& value) {
  // The table order is also the element order of the array form. Four of the fields are strings,
  // so swapping two entries would still compile but put array values into the wrong members.
  static constexpr std::array<FieldSpec<StartLyrRequest>, 5> kFields{
      required_field<&StartLyrRequest::token>("token"),
      required_field<&StartLyrRequest::device_name>("deviceName"),
      required_field<&StartLyrRequest::server_ip>("serverIp"),
      required_field<&StartLyrRequest::server_port>("serverPort"),
      required_field<&StartLyrRequest::password>("password"),
  };
  return read_fields(value, "StartLyrRequest", kFields);
}

void to_json(Json& out, const StartLyrResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  put_if_present(out, "ip", value.ip);
  put_if_present(out, "error", value.error);
}

void to_json(Json& out, const KillAllLyrResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  out["killed"] = value.killed;
  put_if_present(out, "error", value.error);
}

void to_json(Json& out, const PeerDeviceResponse& value) {
  out = Json::object();
  out["device_name"] = value.device_name;
  out["ip"] = value.ip;
  out["ping"] = value.ping;
}

void to_json(Json& out, const LyrInfoResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  put_if_present(out, "status", value.status);
  // Each element goes through the PeerDeviceResponse encoder above; an empty list is written as
  // [], not left out.
  out["other_devices"] = value.other_devices;
  put_if_present(out, "current_ip", value.current_ip);
  put_if_present(out, "error", value.error);
}

}  // namespace vek
