#pragma once
// The peer notification API over parsed requests: POST /tap and /private_message, OPTIONS on both.
// answer_head() judges a request by its head alone (route, method, peer, encoding, size), so a
// peer that may not send is answered before a byte of its body is read; answer_post() reads an
// admitted body into the answer and the notification to show. Both log as the server does and
// show nothing themselves. The warnings a peer can cause at will go through PeerWarnings, so a
// flood of refused requests cannot push every earlier record out of the log.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/http_request_reader.hpp"
#include "util/log_throttle.hpp"

namespace vek::http_server {

enum class Route { tap, private_message };

struct Answer {
  int status = 200;
  bool cors = false;   // the three access-control headers, in their order
  bool allow = false;  // "Allow: POST, OPTIONS" (method not allowed)
  bool operator==(const Answer&) const = default;
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// One throttle per kind of warning (util/log_throttle.hpp); one set per server.
struct PeerWarnings {
  explicit PeerWarnings(lyr::log::LogThrottle::Limits limits = {});
  // Writes the counts of the warnings left out.
  void flush();

  lyr::log::LogThrottle rejected_tap;
  lyr::log::LogThrottle rejected_private_message;
  lyr::log::LogThrottle invalid_tap;
  lyr::log::LogThrottle invalid_private_message;
};

// The answer when the head decides it, else the POST route whose body is to be read.
std::variant<Answer, Route> answer_head(const RequestHead& head, const std::string& peer_ip,
                                        PeerWarnings& warnings);

struct PostOutcome {
  Answer answer;
  std::optional<Notification> notification;
};
PostOutcome answer_post(Route route, const std::string& peer_ip, std::string_view body,
                        PeerWarnings& warnings);

// The bytes of an answer with an empty body. `keep_alive`: the connection stays open after it.
std::string format_answer(const Answer& answer, int version, bool keep_alive);

// The interim answer that lets a client waiting on "Expect: 100-continue" send its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace vek::http_server
