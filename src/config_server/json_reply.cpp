/*
 * Parses a reply body and keeps the value together with a copy of its text.
 */
#include "config_server/json_reply.hpp"

namespace vek::config_server {

lyr::Result<JsonReply> parse_json_reply(std::string_view text) {
  LYR_TRY_ASSIGN(auto value, parse_json(text));
  return JsonReply{std::move(value), std::string(text)};
}

}  // namespace vek::config_server
