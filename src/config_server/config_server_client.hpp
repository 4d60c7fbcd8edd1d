#pragma once
// ConfigServerClient: the operator's config server (HTTPS) as the client sees it. One instance is
// built at start-up and shared; it never changes, and its requests may run on any threads at once
// (each request uses its own connection handle). Requests block: run them on the blocking pool.
//
// A reply may be at most 4 MiB; a larger one is refused as it arrives. A GET follows redirects
// only within the base URL's origin: the machine code never travels to another scheme, host or
// port (a POST or PUT takes a redirect as its answer).
//
// request_json fails, in the order met, with
//   "request to config server failed: {path}"   no reply, a reply past 4 MiB, or a redirect to
//                                               another origin (cause: map_request_error's message)
//   "failed to read response body: {path}"      the body broke off after the head
//   the two non-JSON messages of request_error.hpp (the body is read as JSON before the status)
//   "{message}（HTTP {n}）"                       a status outside 200-299
// and otherwise gives the parsed body, whatever its `code`.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config_server/json_reply.hpp"
#include "util/result.hpp"

namespace vek {

struct ConfigServerOptions {
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds connect_timeout{10000};
  std::uint64_t max_reply_bytes = 4 * 1024 * 1024;
};

class ConfigServerClient {
 public:
  using Options = ConfigServerOptions;

  // Base URL from VEK_SERVER_URL, else VITE_SERVER_URL (a set variable is taken as it is, even
  // empty; one that is not valid UTF-8 counts as unset), else the build's default.
  static ConfigServerClient from_environment();
  static std::string base_url_from_environment();

  explicit ConfigServerClient(std::string base_url, Options options = {});

  const std::string& base_url() const { return base_url_; }
  const Options& options() const { return options_; }

  // `path` begins with "/" and may hold a query; texts from outside must already be
  // percent-encoded (config_server::path_segment). A body is sent as JSON with sorted keys.
  lyr::Result<config_server::JsonReply> request_json(
      std::string_view method, std::string_view path,
      const std::optional<std::string>& machine_code = std::nullopt,
      const std::optional<nlohmann::json>& body = std::nullopt) const;

  lyr::Result<config_server::JsonReply> get_server_time(
      const std::optional<std::string>& machine_code) const;
  lyr::Result<config_server::JsonReply> get_all_configs(
      const std::optional<std::string>& machine_code) const;
  lyr::Result<config_server::JsonReply> get_config(
      std::string_view server_id, const std::optional<std::string>& machine_code) const;
  lyr::Result<config_server::JsonReply> have_device_name(std::string_view device_name) const;

 private:
  std::string base_url_;
  Options options_;
};

namespace config_server {

inline constexpr std::string_view kUserAgent = "vek-desk-client/0.3.1-beta";
inline constexpr std::string_view kMachineCodeHeader = "X-Machine-Code";

// A text from the page or a server made safe for one path segment or query value: every byte
// but A-Z a-z 0-9 - _ ~ percent-encoded, so "/", "?", "#", blanks and any UTF-8 name only
// themselves.
std::string path_segment(std::string_view text);

}  // namespace config_server

}  // namespace vek
