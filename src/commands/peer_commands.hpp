#pragma once
// Bodies of send_tap and send_private_message: one request to the peer's notification server
// each (blocking, at most about 3 seconds). Every outcome is the answer; they never fail.

#include "types/generic_result.hpp"
#include "types/peer_message_records.hpp"

namespace vek {

GenericResult send_tap(const TapRequest& request);
GenericResult send_private_message(const PrivateMessageRequest& request);

}  // namespace vek
