#pragma once
// The config server's envelope and data records, read from a parsed reply.
//
//   ApiEnvelope<T>       {code: i64, message: string, data: T}   (10000 = success)
//   ServerTimeData       {server_time: i64}                      GET /time
//   EncryptedConfigData  {encrypted_config, auth_tag: hex text}  GET /config/{id}
//   ConfigListData       {configs: [ServerSummary]}              GET /configs
//   ServerSummary        {server_id, server_name, last_updated?} one entry of configs

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_workflow/json_record_reader.hpp"
#include "config_server/json_reply.hpp"
#include "util/result.hpp"

namespace vek::client_workflow {

inline constexpr std::int64_t kSuccessCode = 10000;

struct ServerTimeData {
  std::int64_t server_time = 0;
};

struct EncryptedConfigData {
  std::string encrypted_config;
  std::string auth_tag;
};

struct ServerSummary {
  std::string server_id;
  std::string server_name;
  std::optional<std::string> last_updated;

  bool operator==(const ServerSummary&) const = default;
};

struct ConfigListData {
  std::vector<ServerSummary> configs;
};

template <class T>
struct ApiEnvelope {
  std::int64_t code = 0;
  std::string message;
  T data;
};

lyr::Result<ServerTimeData> read_record(const JsonNode& node, const ServerTimeData*);
lyr::Result<EncryptedConfigData> read_record(const JsonNode& node, const EncryptedConfigData*);
lyr::Result<ServerSummary> read_record(const JsonNode& node, const ServerSummary*);
lyr::Result<ConfigListData> read_record(const JsonNode& node, const ConfigListData*);

// Reads the whole envelope (data included, whatever the code).
template <class T>
lyr::Result<ApiEnvelope<T>> read_envelope(const JsonNode& node) {
  LYR_TRY_ASSIGN(const auto record,
                 RecordReader::open(node, "struct ApiEnvelope", {"code", "message", "data"}, 3));
  ApiEnvelope<T> envelope;
  LYR_TRY_ASSIGN(const auto code, record.required("code"));
  LYR_TRY_ASSIGN(envelope.code, read_i64(code));
  LYR_TRY_ASSIGN(const auto message, record.required("message"));
  LYR_TRY_ASSIGN(envelope.message, read_string(message));
  LYR_TRY_ASSIGN(const auto data, record.required("data"));
  LYR_TRY_ASSIGN(envelope.data, read_record(data, static_cast<const T*>(nullptr)));
  return envelope;
}

// The data of a success envelope. An unreadable envelope: "failed to parse config server
// response" over the reader's error; another code: the envelope's message, as the whole text.
template <class T>
lyr::Result<T> parse_success_payload(const config_server::JsonReply& reply) {
  auto envelope = read_envelope<T>(JsonNode{reply.value, "", reply.repeated_keys});
  if (!envelope)
    return std::move(envelope).error().context("failed to parse config server response");
  if (envelope->code != kSuccessCode) return lyr::Error(std::move(envelope->message));
  return std::move(envelope->data);
}

}  // namespace vek::client_workflow
