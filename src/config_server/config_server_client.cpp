/*
 * Builds requests to the config server, runs them through http::stream and turns each outcome into
 * a parsed JSON reply or an error text. The get_ and have_ methods only choose a path and whether
 * a machine code goes along; request_json does the rest. There the checks run in a fixed order:
 * transport failure, body that is not JSON, status outside 200-299. A client holds just its base
 * URL and options and request_json is const, so calls share no changing state.
 */
#include "config_server/config_server_client.hpp"

#include <cstdlib>
#include <utility>

#include "config_server/request_error.hpp"
#include "http/http_client.hpp"
#include "text/utf8.hpp"

namespace vek {
namespace {

// The value is copied because getenv's pointer may stop being valid once the environment changes.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A reply whose `message` is missing or not a string keeps the general text. With
// {"message":"busy"} and status 503 the result is "busy", then "HTTP 503" in full-width brackets.
std::string status_error_text(const nlohmann::ordered_json& value, long status) {
  std::string message = "配置服务器返回了错误响应";
  if (value.is_object()) {
    const auto it = value.find("message");
    if (it != value.end() && it->is_string()) message = it->get<std::string>();
  }
  return message + "\uff08HTTP " + std::to_string(status) + "\uff09";
}

}  // namespace

std::string ConfigServerClient::base_url_from_environment() {
  if (auto url = unicode_env("VEK_SERVER_URL")) return *url;
  if (auto url = unicode_env("VITE_SERVER_URL")) return *url;
  return TESSALINE_DEFAULT_SERVER_URL;
}

// The environment is read once here; a later change does not reach the client already built.
ConfigServerClient ConfigServerClient::from_environment() {
  return ConfigServerClient(base_url_from_environment());
}

ConfigServerClient::ConfigServerClient(std::string base_url, Options options)
    : base_url_(std::move(base_url)), options_(options) {}

lyr::Result<config_server::JsonReply> ConfigServerClient::request_json(
    std::string_view method, std::string_view path, const std::optional<std::string>& machine_code,
    const std::optional<nlohmann::json>& body) const {
  // Every trailing slash goes, since `path` brings its own: a base ending in "/api//" with "/time"
  // gives "/api/time".
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  http::Request request;
  request.method = std::string(method);
  request.url = std::string(base) + std::string(path);
  request.timeout = options_.timeout;
  request.connect_timeout = options_.connect_timeout;
  request.user_agent = std::string(config_server::kUserAgent);
  // Only a GET follows a redirect: curl would repeat a PUT's method without its body.
  request.follow_redirects = request.method == "GET";
  // This matters for a GET, whose machine-code header would otherwise be sent again to wherever a
  // redirect points.
  request.same_origin_only = true;
  request.max_body_bytes = options_.max_reply_bytes;
  if (machine_code) request.headers.emplace_back(config_server::kMachineCodeHeader, *machine_code);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // dump throws on a string that is not valid UTF-8, so callers must pass valid text.
    request.body = body->dump();
  }

  // Set once the head arrives; it tells a request that got no answer from a body that broke off.
  bool reply_started = false;
  std::string body_text;
  http::StreamHandler handler;
  handler.on_head = [&reply_started](const http::ResponseHead&) -> lyr::Status {
    reply_started = true;
    return lyr::ok();
  };
  handler.on_chunk = [&body_text](std::string_view chunk) -> lyr::Status {
    body_text.append(chunk);
    return lyr::ok();
  };
  auto head = http::stream(request, handler);
  if (!head) {
    const auto failure = config_server::describe_failure(request.url, head.error());
    // A time-out after the head therefore reports a failed body read, not the time-out message. An
    // oversized body is left to the branch below although its head did arrive.
    if (reply_started && !http::is_reply_too_large(head.error())) {
      return lyr::Error(failure.text).context("failed to read response body: " + std::string(path));
    }
    return config_server::map_request_error(failure).context("request to config server failed: " +
                                                             std::string(path));
  }
  const long status = head->status;
  // Parsing comes before the status check because an error reply's text is taken from the parsed
  // value.
  auto parsed = config_server::parse_json_reply(body_text);
  if (!parsed) {
    return config_server::non_json_reply_error(status, body_text, std::move(parsed).error());
  }
  if (status < 200 || status > 299) {
    return lyr::Error(status_error_text(parsed->value, status));
  }
  return parsed;
}

lyr::Result<config_server::JsonReply> ConfigServerClient::get_server_time(
    const std::optional<std::string>& machine_code) const {
  return request_json("GET", "/time", machine_code);
}

lyr::Result<config_server::JsonReply> ConfigServerClient::get_all_configs(
    const std::optional<std::string>& machine_code) const {
  return request_json("GET", "/configs", machine_code);
}

lyr::Result<config_server::JsonReply> ConfigServerClient::get_config(
    std::string_view server_id, const std::optional<std::string>& machine_code) const {
  // An id "a/b" is requested as "/config/a%2Fb" and stays one segment.
  return request_json("GET", "/config/" + config_server::path_segment(server_id), machine_code);
}

lyr::Result<config_server::JsonReply> ConfigServerClient::have_device_name(
    std::string_view device_name) const {
  // No machine code is passed, so this request goes out without that header.
  return request_json("GET", "/have-device-name/" + config_server::path_segment(device_name));
}

namespace config_server {

std::string path_segment(std::string_view text) {
  // "." is encoded too: a name ".." must not become a dot segment that climbs the path.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed; without the cast a byte from 0x80 up would give a negative index into
    // kDigits.
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '_' || b == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: "." is 0x2E, so digits 2 and 14 give "%2E".
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace config_server

}  // namespace vek
