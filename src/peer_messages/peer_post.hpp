#pragma once
// One POST of a JSON body (keys sorted) to a peer's notification server, plain HTTP on port
// 46285 of the peer's virtual address: a new connection per call, at most 3 seconds in all.
// Never fails as an operation; the answer is `success` true for a 2xx status, otherwise `success`
// false with "request timeout", "HTTP error {status} {reason}" or the HTTP library's own text.
// Only the answer's head is read (at most the HTTP layer's head limit); its body never is.
// The peer address is set as the URL's host part only, so no text can redirect the request to
// another host, port or path.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "types/generic_result.hpp"

namespace vek {

inline constexpr std::uint16_t kPeerNotificationPort = 46285;

GenericResult send_peer_post(const std::string& peer, std::string_view path,
                             const nlohmann::json& body);

// send_peer_post with another port and time limit, for tests on loopback.
GenericResult send_peer_post_to(const std::string& peer, std::uint16_t port, std::string_view path,
                                const nlohmann::json& body, std::chrono::milliseconds limit);

// The two requests: {"device_name"} to "/tap", {"device_name","message"} to "/private_message".
GenericResult send_tap(const std::string& peer_ip, const std::string& device_name);
GenericResult send_private_message(const std::string& peer_ip, const std::string& device_name,
                                   const std::string& message);

}  // namespace vek
