/*
 * Words the failures of a config-server request for the user. describe_failure makes one line from
 * a transport error, and map_request_error picks the message by the failure's kind and by words
 * found in that line, so a change of wording in the first can change the choice in the second.
 * non_json_reply_error stands apart and wraps a parse error with the status and the start of the
 * body.
 */
#include "config_server/request_error.hpp"

#include <array>
#include <string>

#include "http/http_client.hpp"
#include "text/unicode_space.hpp"
#include "text/utf8.hpp"

namespace vek::config_server {
namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Failure describe_failure(std::string_view url, const lyr::Error& transport_error) {
  Failure failure;
  failure.text = "error sending request for url (" + std::string(url) + ")";
  switch (transport_error.kind()) {
    case lyr::ErrorKind::TimedOut:
      failure.kind = FailureKind::Timeout;
      failure.text += ": operation timed out";
      break;
    case lyr::ErrorKind::ConnectionRefused:
      failure.kind = FailureKind::Connect;
      failure.text += ": tcp connect error";
      break;
    case lyr::ErrorKind::NotFound:
      failure.kind = FailureKind::Connect;
      failure.text += ": dns error";
      break;
    default:
      break;
  }
  // The transport error's own words go last, where map_request_error can search them.
  failure.text += ": " + transport_error.to_string();
  return failure;
}

// The first match wins, so the order of the tests decides when a text fits several. The search
// uses the lower-case copy; the message quotes the original.
lyr::Error map_request_error(const Failure& failure) {
  const std::string lower = text::ascii_lower(failure.text);
  if (failure.kind == FailureKind::Timeout) {
    return lyr::Error("服务器无响应，请检查网络连接后重试", lyr::ErrorKind::TimedOut);
  }
  if (contains_any(lower, {"certificate", "tls", "ssl"})) {
    return lyr::Error("配置服务器 TLS 证书校验失败：" + failure.text);
  }
  if (contains_any(lower, {"dns", "failed to lookup address", "no such host",
                           "name or service not known"})) {
    return lyr::Error("无法解析配置服务器地址：" + failure.text);
  }
  if (contains_any(lower, {"connection refused", "actively refused"})) {
    return lyr::Error("配置服务器拒绝连接：" + failure.text, lyr::ErrorKind::ConnectionRefused);
  }
  // Reached by a failed connect whose text holds none of the words above, such as one that only
  // says "tcp connect error".
  if (failure.kind == FailureKind::Connect) {
    return lyr::Error("无法连接到配置服务器：" + failure.text);
  }
  return lyr::Error("配置服务器请求失败：" + failure.text);
}

lyr::Error non_json_reply_error(long status, std::string_view body, lyr::Error cause) {
  std::string_view reason = http::reason_phrase(status);
  // reason_phrase is empty for a code it does not list, so 599 becomes "599 <unknown status
  // code>".
  if (reason.empty()) reason = "<unknown status code>";
  const std::string status_text = std::to_string(status) + " " + std::string(reason);
  // A body of white space alone counts as empty and is not quoted.
  if (text::trim_unicode_space(body).empty()) {
    return std::move(cause).context("config server returned an empty response with status " +
                                    status_text);
  }
  return std::move(cause).context("config server returned non-JSON response with status " +
                                  status_text + ": " +
                                  std::string(text::utf8_prefix(body, kQuotedBodyBytes)));
}

}  // namespace vek::config_server
