/*
 * Renders protobuf messages on one line for logs; debug_text adds the type name and writes bare
 * braces when the field text is empty.
 */
#include "proto/text_form.hpp"

#include <fmt/format.h>

namespace lyr::proto {

std::string debug_text(const google::protobuf::Message& message) {
  const std::string fields = message.ShortDebugString();
  if (fields.empty()) return fmt::format("{} {{}}", message.GetTypeName());
  return fmt::format("{} {{ {} }}", message.GetTypeName(), fields);
}

std::string display_text(const google::protobuf::Message& message) {
  return message.ShortDebugString();
}

}  // namespace lyr::proto
