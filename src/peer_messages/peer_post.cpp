/*
 * Sends one JSON POST to a peer and reduces whatever happens to a GenericResult. send_tap and
 * send_private_message build the bodies, send_peer_post adds the port and the limit, and
 * send_peer_post_to builds the URL, runs the transfer and judges the answer by its status. Errors
 * on the way become failure texts in the result.
 */
#include "peer_messages/peer_post.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "http/http_client.hpp"

namespace vek {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

lyr::Result<std::string> peer_url(const std::string& peer, std::uint16_t port,
                                  std::string_view path) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return lyr::Error("failed to build the request URL");
  const std::string port_text = std::to_string(port);
  const std::string path_text(path);
  for (const auto& [part, value] :
       {std::pair{CURLUPART_SCHEME, std::string("http")}, std::pair{CURLUPART_HOST, peer},
        std::pair{CURLUPART_PORT, port_text}, std::pair{CURLUPART_PATH, path_text}}) {
    if (const CURLUcode code = curl_url_set(url.get(), part, value.c_str(), 0); code != CURLUE_OK) {
      return lyr::Error(curl_url_strerror(code), lyr::ErrorKind::InvalidInput);
    }
  }
  char* text = nullptr;
  if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK) {
    return lyr::Error(curl_url_strerror(code), lyr::ErrorKind::InvalidInput);
  }
  // libcurl allocated the text for the caller, so it is copied before it is given back with
  // curl_free.
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

GenericResult send_peer_post_to(const std::string& peer, std::uint16_t port, std::string_view path,
                                const nlohmann::json& body, std::chrono::milliseconds limit) {
  auto url = peer_url(peer, port, path);
  if (!url.ok()) return GenericResult::failure(url.error().to_string());

  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers = {{"Content-Type", "application/json"}};
  // Keys sorted (nlohmann::json keeps them so); a name that is not UTF-8 goes out with U+FFFD.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = limit;

  // The answer is its status: the transfer stops once the head is in, so a peer's body, however
  // long or slow, is never read.
  std::optional<long> status;
  http::StreamHandler handler;
  // Returning an error is how the handler stops the transfer, so the outcome is an error even
  // after a good answer. The captured status, not the outcome, therefore shows whether the peer
  // replied. It is captured by reference and must live until stream returns.
  handler.on_head = [&status](const http::ResponseHead& head) -> lyr::Status {
    status = head.status;
    return lyr::Error("the head is all that is read");
  };
  auto outcome = http::stream(request, handler);
  if (!status && outcome.ok()) return GenericResult::failure("no answer from the peer");
  if (!status) {
    // The time limit is reported only when no head arrived; once a status is known, the outcome is
    // not looked at.
    if (outcome.error().kind() == lyr::ErrorKind::TimedOut) {
      return GenericResult::failure("request timeout");
    }
    return GenericResult::failure(outcome.error().to_string());
  }
  if (*status >= 200 && *status <= 299) return GenericResult::ok();
  const std::string_view reason = http::reason_phrase(*status);
  // A status with no known phrase gets its own format, so the text does not end in a stray space:
  // "HTTP error 599" rather than "HTTP error 599 ".
  if (reason.empty()) return GenericResult::failure(fmt::format("HTTP error {}", *status));
  return GenericResult::failure(fmt::format("HTTP error {} {}", *status, reason));
}

GenericResult send_peer_post(const std::string& peer, std::string_view path,
                             const nlohmann::json& body) {
  return send_peer_post_to(peer, kPeerNotificationPort, path, body, std::chrono::seconds(3));
}

GenericResult send_tap(const std::string& peer_ip, const std::string& device_name) {
  // The inner pair begins with a string, so the JSON library builds an object with one key, not an
  // array.
  return send_peer_post(peer_ip, "/tap", nlohmann::json{{"device_name", device_name}});
}

// The message goes into the body through the JSON serializer, so quotes and line breaks in it
// arrive escaped.
GenericResult send_private_message(const std::string& peer_ip, const std::string& device_name,
                                   const std::string& message) {
  return send_peer_post(peer_ip, "/private_message",
                        nlohmann::json{{"device_name", device_name}, {"message", message}});
}

}  // namespace vek
