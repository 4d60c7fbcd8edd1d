#pragma once
// The page's arguments of send_tap and send_private_message (camelCase keys, all required, also
// read from arrays of 2 and 3 elements). The bodies a peer posts to the local notification
// server are other records, with snake_case keys.

#include <string>

#include "types/json_read.hpp"

namespace vek {

struct TapRequest {
  std::string peer_ip;
  std::string device_name;

  static lyr::Result<TapRequest> read(const Json& value);
  bool operator==(const TapRequest&) const = default;
};

struct PrivateMessageRequest {
  std::string peer_ip;
  std::string device_name;
  std::string message;

  static lyr::Result<PrivateMessageRequest> read(const Json& value);
  bool operator==(const PrivateMessageRequest&) const = default;
};

}  // namespace vek
