#pragma once
// A config-server reply body parsed as JSON. The page gets the value as parsed (a repeated key
// keeps its last value); the typed readers parse the text again and refuse repeated keys.

#include <string>
#include <string_view>

#include "types/json_read.hpp"
#include "util/result.hpp"

namespace vek::config_server {

struct JsonReply {
  Json value;
  std::string text;
};

// Exactly one JSON value, white space around it allowed.
lyr::Result<JsonReply> parse_json_reply(std::string_view text);

}  // namespace vek::config_server
