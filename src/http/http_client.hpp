#pragma once
// One blocking HTTP(S) request over libcurl. Every call builds its own easy handle, so calls may
// run on any number of threads at once. TLS peers are checked against the system trust store,
// or against the file named by SSL_CERT_FILE when that is set (tests trust a CA of their own).
// Only http and https URLs are followed; redirects are not.
//
// A request that gets no complete reply is a Failure: its kind comes from libcurl's code and its
// text is one line, "{what failed} for url ({url}): {cause}: {detail}", for messages and logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vek::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{10000};          // the whole exchange
  std::chrono::milliseconds connect_timeout{10000};  // name lookup, TCP and TLS set-up
  std::string user_agent;
  // When set, the body is handed over piece by piece instead of being kept; returning false
  // aborts the transfer (a Failure of kind Other while reading the body).
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // empty when on_body took it
};

enum class FailureKind : std::uint8_t {
  Timeout,  // no complete reply within the time-outs
  Connect,  // the TCP connection could not be made (refused, unreachable)
  Resolve,  // the host name could not be resolved
  Tls,      // TLS set-up or the peer's certificate failed
  Other,
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  bool reply_started = false;  // a status line had arrived: the body could not be read
  std::string text;

  lyr::Error to_error() const;
};

using Outcome = std::variant<Response, Failure>;

Outcome perform(const Request& request);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace vek::http

namespace vek::http {

// Percent-encodes every byte but A-Z a-z 0-9 - _ ~: a text put into a
// URL path segment or a query value then names exactly itself ("/", "?", "#", blanks, any
// UTF-8).
std::string percent_encode(std::string_view text);

}  // namespace vek::http
