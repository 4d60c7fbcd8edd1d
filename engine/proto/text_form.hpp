#pragma once
// Text forms of control messages, for logs only.

#include <google/protobuf/message.h>

#include <string>

namespace lyr::proto {

// The message's type name and its fields by name, unknown fields by number, on one line:
// "HandshakeRequest { version: "1.2.16" secret: true }".
std::string debug_text(const google::protobuf::Message& message);

// The protobuf text format on one line ("version: "1.2.16" secret: true").
std::string display_text(const google::protobuf::Message& message);

}  // namespace lyr::proto
