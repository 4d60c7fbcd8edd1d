#pragma once
// The config server's envelope and data records (types/config_server_records.hpp) read from a
// reply:
//   ApiEnvelope<T>       {code: i64, message: string, data: T}   (10000 = success)
//   ServerTimeData       {server_time: i64}                      GET /time
//   EncryptedConfigData  {encrypted_config, auth_tag: hex text}  GET /config/{id}
//   ConfigListData       {configs: [ServerSummary]}              GET /configs

#include <utility>

#include "config_server/json_reply.hpp"
#include "types/config_server_records.hpp"
#include "util/result.hpp"

namespace vek::client_workflow {

inline constexpr std::int64_t kSuccessCode = kApiSuccessCode;

// The data of a success envelope. An unreadable envelope (a repeated key included): "failed to
// parse config server response" over the reader's error; another code: the envelope's message,
// as the whole text.
template <class T>
lyr::Result<T> parse_success_payload(const config_server::JsonReply& reply) {
  static constexpr std::string_view kUnreadable = "failed to parse config server response";
  auto value = parse_json_refusing_duplicates(reply.text);
  if (!value) return std::move(value).error().context(std::string(kUnreadable));
  auto envelope = ApiEnvelope<T>::read(*value);
  if (!envelope) return std::move(envelope).error().context(std::string(kUnreadable));
  if (envelope->code != kSuccessCode) return lyr::Error(std::move(envelope->message));
  return std::move(envelope->data);
}

}  // namespace vek::client_workflow
