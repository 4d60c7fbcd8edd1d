#pragma once
// A config-server reply body parsed as JSON, with the places of repeated keys. The page gets the
// value as parsed (a repeated key keeps its last value); the typed record readers refuse a record
// in which one of their own keys was repeated, so they need to know where that happened.

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::config_server {

struct JsonReply {
  nlohmann::ordered_json value;
  // JSON pointers ("/data/configs/0/server_id") of every key that occurred more than once in
  // its object.
  std::set<std::string> repeated_keys;
};

// Exactly one JSON value, white space around it allowed. The error is the parser's message.
lyr::Result<JsonReply> parse_json_reply(std::string_view text);

// A JSON pointer token: "~" and "/" escaped.
std::string pointer_token(std::string_view key);

}  // namespace vek::config_server
