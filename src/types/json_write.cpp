/*
 * Writes JSON on one line, with the replace handler chosen because dump's default one throws on
 * invalid UTF-8.
 */
#include "types/json_write.hpp"

namespace vek {

std::string to_compact_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vek
