/*
 * Decides what a peer's request gets back and which notification, if any, it raises. answer_head()
 * settles a request from its head or names the route; for a route, answer_post() then parses the
 * body and returns an answer with an optional notification; format_answer() turns an answer into
 * bytes. The functions keep no state of their own: the warning throttles come in from the caller,
 * which shares one set across requests.
 */
#include "shell/notification_routes.hpp"

#include <boost/beast/http/status.hpp>

#include "shell/peer_requests.hpp"
#include "util/log.hpp"

namespace vek::http_server {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::http_server");

Answer cors(int status) {
  return Answer{status, true, false};
}

PostOutcome tap(const std::string& peer_ip, std::string_view body, PeerWarnings& warnings) {
  auto request = read_tap_request(body);
  if (!request) {
    warnings.invalid_tap.log("invalid json payload for {}: {}", "/tap", request.error().message());
    return {cors(400), std::nullopt};
  }
  const auto& name = request->device_name;
  // A missing or blank name still counts as success here, with nothing to show; private_message()
  // answers 400 in the same case.
  if (!name || is_blank(*name)) return {cors(200), std::nullopt};
  kLog.info("received tap notification from {} ({})", *name, peer_ip);
  // The name goes in as sent, since is_blank() only tests it: " Bob" keeps its leading space in
  // the text.
  return {cors(200), Notification{"拍一拍通知", *name + " 拍了拍你"}};
}

PostOutcome private_message(const std::string& peer_ip, std::string_view body,
                            PeerWarnings& warnings) {
  auto request = read_private_message_request(body);
  if (!request) {
    warnings.invalid_private_message.log("invalid json payload for {}: {}", "/private_message",
                                         request.error().message());
    return {cors(400), std::nullopt};
  }
  const auto& name = request->device_name;
  const auto& message = request->message;
  // Both fields are needed, so {"device_name":"A"} gets 400. The optionals are tested before they
  // are dereferenced.
  if (!name || is_blank(*name) || !message || is_blank(*message)) {
    return {cors(400), std::nullopt};
  }
  kLog.info("received private_message from {} ({})", *name, peer_ip);
  return {cors(200), Notification{"私信来自 " + *name, *message}};
}

}  // namespace

// Each throttle gets the limits for itself, so a flood of one kind does not use up what another
// kind may still write.
PeerWarnings::PeerWarnings(lyr::log::LogThrottle::Limits limits)
    : rejected_tap(kLog, lyr::log::Level::Warn, "rejected tap notification from disallowed ip",
                   limits),
      rejected_private_message(kLog, lyr::log::Level::Warn,
                               "rejected private_message notification from disallowed ip", limits),
      invalid_tap(kLog, lyr::log::Level::Warn, "invalid json payload for /tap", limits),
      invalid_private_message(kLog, lyr::log::Level::Warn,
                              "invalid json payload for /private_message", limits) {}

void PeerWarnings::flush() {
  for (auto* throttle :
       {&rejected_tap, &rejected_private_message, &invalid_tap, &invalid_private_message}) {
    throttle->flush();
  }
}

// The order of the tests picks the answer when several apply. Path and method come before the
// peer, so a GET on /tap gives 405 whoever sends it, and a path of "/tap/" gives 404.
std::variant<Answer, Route> answer_head(const RequestHead& head, const std::string& peer_ip,
                                        PeerWarnings& warnings) {
  Route route;
  if (head.path == "/tap") {
    route = Route::tap;
  } else if (head.path == "/private_message") {
    route = Route::private_message;
  } else {
    return Answer{404};
  }
  // Answered before the peer check: a browser's preflight passes from any address, and the POST
  // that follows is the one that gets judged.
  if (head.method == "OPTIONS") return cors(204);
  if (head.method != "POST") return Answer{405, false, true};
  if (!peer_allowed(peer_ip)) {
    if (route == Route::tap) {
      warnings.rejected_tap.log("rejected tap notification from disallowed ip {}", peer_ip);
    } else {
      warnings.rejected_private_message.log(
          "rejected private_message notification from disallowed ip {}", peer_ip);
    }
    // Carries the CORS headers so that a page in a browser can read the refusal instead of seeing
    // a bare network error.
    return cors(403);
  }
  // Never decoded: a small compressed body can stand for an unbounded one.
  if (head.has_body && head.content_encoded) return Answer{415};
  // Tested before the size, so a request with both faults gets 501.
  if (head.transfer_encoded) return Answer{501};
  if (head.body_too_large) return Answer{413};
  return route;
}

PostOutcome answer_post(Route route, const std::string& peer_ip, std::string_view body,
                        PeerWarnings& warnings) {
  return route == Route::tap ? tap(peer_ip, body, warnings)
                             : private_message(peer_ip, body, warnings);
}

std::string format_answer(const Answer& answer, int version, bool keep_alive) {
  namespace http = boost::beast::http;
  const auto reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status)));
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(reason.data(), reason.size()) + "\r\n";
  if (answer.cors) {
    out +=
        "access-control-allow-origin: *\r\n"
        "access-control-allow-methods: POST, OPTIONS\r\n"
        "access-control-allow-headers: Content-Type\r\n";
  }
  if (answer.allow) out += "Allow: POST, OPTIONS\r\n";
  // HTTP forbids Content-Length on a 204. On the other answers the zero tells a client on a kept
  // connection that no body follows.
  if (answer.status != 204) out += "Content-Length: 0\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    // HTTP/1.0 closes by default, so staying open has to be said; in HTTP/1.1 it is the default
    // and no header is needed.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace vek::http_server
