#pragma once
// One blocking HTTP request per call over libcurl, with the response head handed over as soon as
// the final response's header block has ended (a download names its file from the headers, then
// streams into it; a reply that breaks off after its head is told apart from no reply at all). A
// fresh easy handle each time (no connection is shared between calls), the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR honoured), only http and https, redirects followed when asked.
// Safe to call from any thread.
//
// What a reply may cost is bounded: the header lines of one transfer together at most
// kMaxHeadBytes, the body at most the request's max_body_bytes.
//
// Transport failures come back as lyr::Error with a kind callers can branch on:
//   TimedOut          - a time-out struck (connect or whole request)
//   ConnectionRefused - no connection could be made (refused, unreachable, ...)
//   NotFound          - the host name could not be resolved
//   InvalidInput      - the URL cannot be used (or, with same_origin_only, its origin not told)
//   ConnectionReset   - the connection broke while sending or receiving
//   InvalidData       - the reply was larger than allowed (is_reply_too_large)
//   Unsupported       - a redirect to another origin was refused (same_origin_only), or the
//                       reply names a transfer coding other than chunked (never decoded)
//   Other             - anything else
// The message chain reads "<curl's summary>: <curl's detail>", e.g. "Couldn't connect to server:
// Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace vek::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};          // whole request; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // 0 = curl's default
  std::string user_agent;                        // empty = no User-Agent header
  bool follow_redirects = false;
  // Redirects (when followed) must keep the scheme, host and port of `url`: a request that
  // carries a secret header never sends it to another origin. Another origin ends the request
  // with an Unsupported error before anything is sent there.
  bool same_origin_only = false;
  // A longer body ends the request with an InvalidData error; none = no limit.
  std::optional<std::uint64_t> max_body_bytes;
};

// All header lines of one transfer (redirects included), status lines and line ends counted.
inline constexpr std::uint64_t kMaxHeadBytes = 64 * 1024;

// Status line and headers of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in ASCII lower case
  std::optional<std::uint64_t> content_length;

  // The first header of that name (any case), value without surrounding white space.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// Sends the request and reads the whole body into memory.
lyr::Result<Response> perform(const Request& request);

// Streams the body: on_head runs once with the final response's head when its header block has
// ended (before any body byte, also for an empty body; interim 1xx responses and redirects that
// are followed do not count), then on_chunk for every piece as it arrives. An error returned by
// either callback stops the transfer and is returned unchanged; a transport failure after
// on_head ran is returned as a transport error too (the caller knows whether on_head ran).
struct StreamHandler {
  std::function<lyr::Status(const ResponseHead&)> on_head;
  std::function<lyr::Status(std::string_view chunk)> on_chunk;
};
lyr::Result<ResponseHead> stream(const Request& request, StreamHandler& handler);

// True for stream's or perform's error of a reply larger than allowed (head or body).
bool is_reply_too_large(const lyr::Error& error);

// Standard reason phrase of an HTTP status ("Forbidden" for 403), empty when unknown.
std::string_view reason_phrase(long status);

}  // namespace vek::http
