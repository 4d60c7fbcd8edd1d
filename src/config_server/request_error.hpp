#pragma once
// The user's messages for a config-server request that got no reply, and for a reply body that is
// not JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vek::config_server {

enum class FailureKind : std::uint8_t { Timeout, Connect, Other };

// A request that got no complete reply: its kind and its one-line text, "error sending request
// for url ({url}): {causes}" (the resolver's failures say "dns error").
struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};

Failure describe_failure(std::string_view url, const lyr::Error& transport_error);

// One message, no cause: a time-out, a TLS failure, a name that does not resolve, a refused
// connection, another connection failure, or anything else ("{text}" = the failure's text).
lyr::Error map_request_error(const Failure& failure);

// "config server returned an empty response with status {status}" for a blank body, else
// "config server returned non-JSON response with status {status}: {body}", over `cause`. The
// quoted body is cut to its first kQuotedBodyBytes (never inside a character).
inline constexpr std::size_t kQuotedBodyBytes = 1024;
lyr::Error non_json_reply_error(long status, std::string_view body, lyr::Error cause);

}  // namespace vek::config_server
