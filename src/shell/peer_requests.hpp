#pragma once
// The two requests peers send to the local notification server, their readers and the rules the
// server applies before showing anything: which peer addresses may send, and when a text counts
// as blank. Pure functions; the server (notification_server.hpp) applies them.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::http_server {

// Body of POST /tap.
struct TapRequest {
  std::optional<std::string> device_name;
};

// Body of POST /private_message.
struct PrivateMessageRequest {
  std::optional<std::string> device_name;
  std::optional<std::string> message;
};

// Each reader takes a JSON object with snake_case keys (missing or null: absent; unknown keys
// skipped; a key given twice refused) or an array of the values in field order. The error text is
// the reader's message.
lyr::Result<TapRequest> read_tap_request(std::string_view body);
lyr::Result<PrivateMessageRequest> read_private_message_request(std::string_view body);

// 127.0.0.0/8 and 172.23.0.0/16; an IPv6 peer only in the forms ::a.b.c.d and ::ffff:a.b.c.d of
// such an IPv4 address. `ip` is the textual address as the listener reports it.
bool peer_allowed(std::string_view ip);

// True when nothing is left after removing leading and trailing Unicode white space.
bool is_blank(std::string_view text);

}  // namespace vek::http_server
