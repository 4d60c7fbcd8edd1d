/*
 * Requests the latest version from the server and turns the JSON reply into a `LatestVersion`.
 * `fetch_latest_version` collects the whole body through the stream handler, then judges the HTTP
 * status, then the transfer, and only then passes the body to `read_latest_version`. That order
 * decides which error the caller sees.
 */
#include "update/latest_version.hpp"

#include <fmt/format.h>

#include <optional>

#include "http/http_client.hpp"
#include "types/json_read.hpp"

namespace vek::update {

lyr::Result<LatestVersion> read_latest_version(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::move(parsed).error().context("failed to parse latest version response");
  const Json& reply = *parsed;
  const auto data = reply.is_object() ? reply.find("data") : reply.end();
  // The object test stands first, so `data` is not dereferenced when the reply is an array or a
  // plain value.
  if (!reply.is_object() || data == reply.end() || !data->is_object()) {
    return lyr::Error("latest version response missing data field");
  }
  const auto latest = data->find("latest_version");
  if (latest == data->end() || !latest->is_string()) {
    return lyr::Error("latest version missing latest_version");
  }
  const auto url = data->find("download_url");
  if (url == data->end() || !url->is_string()) {
    return lyr::Error("latest version missing download_url");
  }
  return LatestVersion{latest->get<std::string>(), url->get<std::string>()};
}

lyr::Result<LatestVersion> fetch_latest_version(std::string_view base_url,
                                                std::string_view platform,
                                                const std::string& machine_code,
                                                std::chrono::milliseconds timeout) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  http::Request request;
  request.url = fmt::format("{}/latest-version?platform={}", base_url, platform);
  request.headers = {{"X-Machine-Code", machine_code}};
  request.timeout = timeout;
  request.follow_redirects = true;
  request.same_origin_only = true;
  request.max_body_bytes = kMaxReplyBytes;

  // Stays empty until a response head arrives, which later tells a failed request from a broken
  // body.
  std::optional<long> status;
  std::string body;
  http::StreamHandler handler;
  handler.on_head = [&status](const http::ResponseHead& head) -> lyr::Status {
    status = head.status;
    return lyr::ok();
  };
  handler.on_chunk = [&body](std::string_view chunk) -> lyr::Status {
    body.append(chunk);
    return lyr::ok();
  };
  auto outcome = http::stream(request, handler);
  // The status is judged as soon as the head is in, before the body is read.
  if (status && *status >= 400) {
    return lyr::Error(fmt::format("HTTP {}", *status)).context("latest version request failed");
  }
  if (!outcome.ok()) {
    // After a head, a failure counts as an unreadable body, except for an oversized reply, which
    // is reported as a failed request.
    if (status && !http::is_reply_too_large(outcome.error())) {
      return std::move(outcome).error().context("failed to parse latest version response");
    }
    return std::move(outcome).error().context("failed to request latest version");
  }
  return read_latest_version(body);
}

}  // namespace vek::update
