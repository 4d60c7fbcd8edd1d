#pragma once
// Records read from the config server's replies. Each is read from its object form (keys matched
// exactly, unknown keys ignored) or from an array of its field values in order; a JSON text whose
// records must refuse repeated keys is parsed with parse_json_refusing_duplicates.
//
// ApiEnvelope<T>: code (signed 64-bit integer), message (string), data (T; null refused), all
// required, also when code is not 10000. ServerTimeData: server_time (signed 64-bit).
// EncryptedConfigData: encrypted_config, auth_tag (hex strings). ConfigListData: configs (array of
// client_workflow::ServerSummary; null refused). client_workflow::ServerSummary: server_id,
// server_name (strings), last_updated (string; null, absent or a missing third array element
// give none).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json_read.hpp"
#include "types/record_reader.hpp"

namespace vek {

inline constexpr std::int64_t kApiSuccessCode = 10000;

template <class T>
struct ApiEnvelope {
  std::int64_t code = 0;
  std::string message;
  T data{};

  static lyr::Result<ApiEnvelope> read(const Json& value) {
    static constexpr std::array<FieldSpec<ApiEnvelope>, 3> kFields{
        required_field<&ApiEnvelope::code>("code"),
        required_field<&ApiEnvelope::message>("message"),
        required_field<&ApiEnvelope::data>("data"),
    };
    return read_fields(value, "ApiEnvelope", kFields);
  }
  bool operator==(const ApiEnvelope&) const = default;
};

struct ServerTimeData {
  std::int64_t server_time = 0;

  static lyr::Result<ServerTimeData> read(const Json& value);
  bool operator==(const ServerTimeData&) const = default;
};

struct EncryptedConfigData {
  std::string encrypted_config;
  std::string auth_tag;

  static lyr::Result<EncryptedConfigData> read(const Json& value);
  bool operator==(const EncryptedConfigData&) const = default;
};

namespace client_workflow {

// One entry of "/configs" as the connect workflow reads it (the runtime state keeps its own).
struct ServerSummary {
  std::string server_id;
  std::string server_name;
  std::optional<std::string> last_updated;

  static lyr::Result<ServerSummary> read(const Json& value);
  bool operator==(const ServerSummary&) const = default;
};

}  // namespace client_workflow

struct ConfigListData {
  std::vector<client_workflow::ServerSummary> configs;

  static lyr::Result<ConfigListData> read(const Json& value);
  bool operator==(const ConfigListData&) const = default;
};

}  // namespace vek
