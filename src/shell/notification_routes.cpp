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

PostOutcome tap(const std::string& peer_ip, std::string_view body) {
  auto request = read_tap_request(body);
  if (!request) {
    kLog.warn("invalid json payload for {}: {}", "/tap", request.error().message());
    return {cors(400), std::nullopt};
  }
  const auto& name = request->device_name;
  if (!name || is_blank(*name)) return {cors(200), std::nullopt};
  kLog.info("received tap notification from {} ({})", *name, peer_ip);
  return {cors(200), Notification{"拍一拍通知", *name + " 拍了拍你"}};
}

PostOutcome private_message(const std::string& peer_ip, std::string_view body) {
  auto request = read_private_message_request(body);
  if (!request) {
    kLog.warn("invalid json payload for {}: {}", "/private_message", request.error().message());
    return {cors(400), std::nullopt};
  }
  const auto& name = request->device_name;
  const auto& message = request->message;
  if (!name || is_blank(*name) || !message || is_blank(*message)) {
    return {cors(400), std::nullopt};
  }
  kLog.info("received private_message from {} ({})", *name, peer_ip);
  return {cors(200), Notification{"私信来自 " + *name, *message}};
}

}  // namespace

std::variant<Answer, Route> answer_head(const RequestHead& head, const std::string& peer_ip) {
  Route route;
  if (head.path == "/tap") {
    route = Route::tap;
  } else if (head.path == "/private_message") {
    route = Route::private_message;
  } else {
    return Answer{404};
  }
  if (head.method == "OPTIONS") return cors(204);
  if (head.method != "POST") return Answer{405, false, true};
  if (!peer_allowed(peer_ip)) {
    kLog.warn("rejected {} notification from disallowed ip {}",
              route == Route::tap ? "tap" : "private_message", peer_ip);
    return cors(403);
  }
  // Never decoded: a small compressed body can stand for an unbounded one.
  if (head.has_body && head.content_encoded) return Answer{415};
  if (head.transfer_encoded) return Answer{501};
  if (head.body_too_large) return Answer{413};
  return route;
}

PostOutcome answer_post(Route route, const std::string& peer_ip, std::string_view body) {
  return route == Route::tap ? tap(peer_ip, body) : private_message(peer_ip, body);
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
  if (answer.status != 204) out += "Content-Length: 0\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace vek::http_server
