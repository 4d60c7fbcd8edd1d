/*
 * Unpacks each request record into the arguments of the same-named overload that does the sending,
 * returning its answer unchanged.
 */
#include "commands/peer_commands.hpp"

#include "peer_messages/peer_post.hpp"

namespace vek {

GenericResult send_tap(const TapRequest& request) {
  return send_tap(request.peer_ip, request.device_name);
}

GenericResult send_private_message(const PrivateMessageRequest& request) {
  return send_private_message(request.peer_ip, request.device_name, request.message);
}

}  // namespace vek
