// Arbitrary bytes as a config-server reply body: the reply parser, the envelope with each data
// record, the values the runtime state takes from a raw reply, and the decrypted plaintext's
// reader. None may crash, throw or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client_workflow/extract.hpp"
#include "client_workflow/records.hpp"
#include "client_workflow/server_config.hpp"
#include "config_server/json_reply.hpp"

namespace {

template <class T>
void read_payload(const vek::config_server::JsonReply& reply) {
  const auto payload = vek::client_workflow::parse_success_payload<T>(reply);
  // A success needs the code 10000 as a JSON integer.
  if (payload && !vek::client_workflow::has_success_code(reply.value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vek::client_workflow::read_server_config(text);

  const auto reply = vek::config_server::parse_json_reply(text);
  if (!reply) return 0;
  read_payload<vek::ServerTimeData>(*reply);
  read_payload<vek::EncryptedConfigData>(*reply);
  read_payload<vek::ConfigListData>(*reply);
  (void)vek::client_workflow::extract_device_name(reply->value);
  (void)vek::client_workflow::extract_server_summaries(reply->value);
  (void)vek::client_workflow::extract_latest_client_version(reply->value);
  return 0;
}
