// Arbitrary bytes as the body of POST /tap or /private_message to the local notification server,
// and as a peer address: readers end in a record or an error, never a crash or a throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/peer_requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto tap = vek::http_server::read_tap_request(body);
  if (tap && tap->device_name) (void)vek::http_server::is_blank(*tap->device_name);
  const auto message = vek::http_server::read_private_message_request(body);
  if (message && message->message) (void)vek::http_server::is_blank(*message->message);
  (void)vek::http_server::is_blank(body);
  (void)vek::http_server::peer_allowed(body);
  return 0;
}
