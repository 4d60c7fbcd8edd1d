/*
 * Fetches the published services from the connected server in one blocking HTTP call and words its
 * failures for the caller. fetch_services builds the request from the session, gathers the body
 * chunk by chunk and then judges the transport result, the status and the JSON, in that order.
 * map_request_error words the failures in which no usable reply arrived.
 */
#include "service_catalog/catalog_client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "http/http_client.hpp"
#include "text/utf8.hpp"

namespace vek {

namespace service_catalog {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; other bytes, such as those of UTF-8 text, pass as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

lyr::Error map_request_error(const lyr::Error& transport) {
  const std::string detail = transport.to_string();
  const std::string lowered = ascii_lower(detail);
  // The order of the tests decides the wording. A time-out goes by kind alone and quotes no
  // detail, so a timed-out lookup whose text mentions "dns" is still told as a time-out.
  if (transport.kind() == lyr::ErrorKind::TimedOut) {
    return lyr::Error("service catalog request timed out", lyr::ErrorKind::TimedOut);
  }
  // The words are tried before the kind. A text with "Connection refused" is told as refused; a
  // ConnectionRefused kind without such words falls to the next test and is told as a failed
  // connection.
  if (contains(lowered, {"connection refused", "actively refused"})) {
    return lyr::Error(fmt::format("Brantix refused the service catalog connection: {}", detail),
                      lyr::ErrorKind::ConnectionRefused);
  }
  if (transport.kind() == lyr::ErrorKind::ConnectionRefused) {
    return lyr::Error(fmt::format("failed to connect to Brantix service catalog: {}", detail),
                      transport.kind());
  }
  // curl tells a failed name lookup by its code rather than by these words.
  if (transport.kind() == lyr::ErrorKind::NotFound ||
      contains(lowered,
               {"dns", "failed to lookup address", "no such host", "name or service not known"})) {
    // The kind is passed on unchanged, so a match by words alone does not become NotFound.
    return lyr::Error(fmt::format("failed to resolve Brantix service catalog address: {}", detail),
                      transport.kind());
  }
  return lyr::Error(fmt::format("service catalog request failed: {}", detail), transport.kind());
}

std::int64_t current_timestamp_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace service_catalog

lyr::Result<std::vector<PublishedServiceCatalogItem>> ServiceCatalogClient::fetch_services(
    const ConnectedServerSession& session) const {
  http::Request request;
  request.url =
      fmt::format("http://{}:{}/api/services", session.server_ip, session.server_api_port);
  request.headers = {{"X-VEK-Server-Token", session.token},
                     {"X-VEK-Server-Password", session.password}};
  request.timeout = options_.timeout;
  request.connect_timeout = options_.connect_timeout;
  request.user_agent = std::string(service_catalog::kUserAgent);
  request.follow_redirects = true;
  request.same_origin_only = true;
  request.max_body_bytes = options_.max_reply_bytes;

  // Set once a head arrives, to tell a body that broke off from a request that got no reply.
  bool head_seen = false;
  std::string body;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead&) -> lyr::Status {
    head_seen = true;
    return lyr::ok();
  };
  handler.on_chunk = [&](std::string_view chunk) -> lyr::Status {
    body.append(chunk);
    return lyr::ok();
  };
  auto head = http::stream(request, handler);
  if (!head.ok()) {
    // An oversized reply can also fail after its head, so it is taken out here and worded as a
    // failed request.
    if (head_seen && !http::is_reply_too_large(head.error())) {
      return std::move(head).error().context("failed to read Brantix service catalog response");
    }
    return service_catalog::map_request_error(head.error())
        .context("failed to request service catalog from Brantix");
  }
  // Judged only after the body was read, since on_head accepts any status.
  if (head->status < 200 || head->status > 299) {
    return lyr::Error(fmt::format("Brantix service catalog returned HTTP {}", head->status));
  }
  auto envelope = ServiceCatalogEnvelope::parse(body);
  if (!envelope.ok()) {
    return std::move(envelope).error().context(
        fmt::format("Brantix returned invalid service catalog JSON: {}",
                    text::utf8_prefix(body, service_catalog::kQuotedBodyBytes)));
  }
  return std::move(envelope->services);
}

}  // namespace vek
