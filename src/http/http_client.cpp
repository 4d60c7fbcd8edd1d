/*
 * Runs one blocking HTTP transfer on a curl handle of its own and hands head and body to a
 * StreamHandler as they arrive. stream sets the options and starts curl, which calls
 * on_before_request, on_header and on_body on the same thread; they share one Transfer that lives
 * in stream's frame. A callback that wants to stop stores its reason in callback_error and returns
 * a value curl takes as an abort, and stream looks at that reason before curl's own result code.
 * The head goes out at most once and ahead of any body chunk. perform is stream with the chunks
 * gathered into one string.
 */
#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace vek::http {

namespace {

// Requests may start on several threads at once: one runs curl's global set-up while the others
// wait for it to finish.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// Frees the whole list from its first node, so a HeaderList must hold the first node.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Header lines reach on_header with their line ending, which is cut here too. Text of blanks alone
// gives an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Changes A-Z only and ignores the locale, so header names and hosts compare the same on every
// machine.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Callers branch on these kinds: describe_failure reads TimedOut, ConnectionRefused and NotFound,
// and is_reply_too_large reads InvalidData. TLS failures have no case of their own and end as
// Other, so only their text tells them apart.
lyr::ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return lyr::ErrorKind::TimedOut;
    case CURLE_COULDNT_CONNECT:
      return lyr::ErrorKind::ConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return lyr::ErrorKind::NotFound;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return lyr::ErrorKind::InvalidInput;
    case CURLE_FILESIZE_EXCEEDED:
      return lyr::ErrorKind::InvalidData;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return lyr::ErrorKind::ConnectionReset;
    default:
      return lyr::ErrorKind::Other;
  }
}

// "<curl's summary>: <curl's detail>: <the system error>", each part present when known.
lyr::Error transport_error(CURL* easy, CURLcode code, const char* detail) {
  // Zero means that curl has no system error to report.
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::vector<std::string> parts;
  if (os_errno != 0) parts.emplace_back(std::strerror(static_cast<int>(os_errno)));
  if (detail != nullptr && *detail != '\0') parts.push_back(trim(detail));
  // Added without a condition, so parts.front() below exists even when the other two are absent.
  parts.emplace_back(curl_easy_strerror(code));
  lyr::Error error(parts.front(), kind_of(code));
  // The parts run from the innermost cause outwards, so each context call wraps the error with a
  // more general text.
  for (std::size_t i = 1; i < parts.size(); ++i) error = std::move(error).context(parts[i]);
  return error;
}

// Used for both ways of passing the limit, a declared length and counted bytes, so the caller sees
// one error.
lyr::Error body_too_large(std::uint64_t limit) {
  return lyr::Error("reply body larger than " + std::to_string(limit) + " bytes",
                    lyr::ErrorKind::InvalidData);
}

// Scheme, host and port of a URL as curl reads it; empty when it does not parse.
std::string origin_of(const char* url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || url == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
    return {};
  }
  std::string origin;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    // CURLU_DEFAULT_PORT fills in a port the URL leaves out: an https URL for host "Ab" gives
    // "https", "ab" and "443", the same as one that names port 443.
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    origin += ascii_lower(text);
    // The separator keeps the parts from running together, and makes the origin of a parsed URL
    // never empty; on_before_request relies on that.
    origin += '\n';
    // curl allocated this text, so curl has to free it.
    curl_free(text);
  }
  return origin;
}

// State shared with curl's callbacks during one transfer.
struct Transfer {
  // These three pointers are borrowed and stay valid because stream does not return before the
  // transfer ends.
  CURL* easy = nullptr;
  const Request* request = nullptr;
  StreamHandler* handler = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  // Header bytes of the whole transfer. The count is not reset between the responses of a redirect
  // chain, so they share one kMaxHeadBytes.
  std::uint64_t head_bytes = 0;
  std::uint64_t body_bytes = 0;
  std::string first_origin;  // of the first request sent
  // When set, it is what stream returns, whatever code curl gives.
  std::optional<lyr::Error> callback_error;

  bool deliver_head() {
    if (head_delivered) return true;
    // Set before the handler runs, so a handler that refuses the head is not called a second time.
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    // A negative length means that the server declared none; content_length is then left alone.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (handler->on_head) {
      auto status_of_head = handler->on_head(head);
      if (!status_of_head) {
        callback_error = std::move(status_of_head).error();
        return false;
      }
    }
    return true;
  }

  // The blank line that ends a response's header block. An interim (1xx) response and a redirect
  // curl is about to follow are not the reply; any other response is, and its head goes out now.
  bool end_of_header_block() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The interim headers stay in `head` until the next status line clears them.
    if (status >= 100 && status < 200) return true;
    // A 302 with a Location is held back when redirects are followed. The same 302 in answer to a
    // PUT from ConfigServerClient is delivered as the reply, and so is a redirect that names no
    // target.
    if (request->follow_redirects && status >= 300 && status < 400) {
      const auto location = head.header("location");
      if (location && !location->empty()) return true;
    }
    return deliver_head();
  }
};

// Every coding of a Transfer-Encoding value is "chunked". curl would undo any other coding a server
// names (gzip, deflate, br, zstd) although none was asked for, turning a few bytes into gigabytes;
// no server here has a reason to send one.
bool chunked_only(std::string_view value) {
  // For "gzip, chunked" the first piece is "gzip" and the answer is false. For "chunked" no comma
  // is found, the piece runs to the end at 7, and start becomes 8, which ends the loop. Empty
  // pieces are passed over.
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string coding = ascii_lower(trim(value.substr(start, comma - start)));
    if (!coding.empty() && coding != "chunked") return false;
    start = comma + 1;
  }
  return true;
}

// curl passes one header line at a time, without a terminating zero. Returning anything but the
// line's length stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Counted before the test for trailers, so these fall under the limit as well.
  transfer->head_bytes += line.size();
  if (transfer->head_bytes > kMaxHeadBytes) {
    transfer->callback_error =
        lyr::Error("reply head larger than " + std::to_string(kMaxHeadBytes) + " bytes",
                   lyr::ErrorKind::InvalidData);
    return 0;
  }
  // Trailers of a chunked body come after the head was handed over: they change nothing.
  if (transfer->head_delivered) return line.size();
  // Every response of a redirect chain starts with its status line: keep the last one's headers.
  if (line.starts_with("HTTP/")) {
    transfer->head.headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    // deliver_head has already stored the reason when this is false.
    if (!transfer->end_of_header_block()) return 0;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a value may hold more of them. Names are stored in lower
    // case because ResponseHead::header lowers only the name it is asked for.
    std::string name = ascii_lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    // Refused while the head is still being read, before curl decodes any of the body. This holds
    // for the responses of a redirect chain too.
    if (name == "transfer-encoding" && !chunked_only(value)) {
      transfer->callback_error =
          lyr::Error("reply transfer coding not supported: " + value, lyr::ErrorKind::Unsupported);
      return 0;
    }
    transfer->head.headers.emplace_back(std::move(name), std::move(value));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // The head normally went out at the blank line and this returns at once; the call makes sure
  // that no chunk comes before it.
  if (!transfer->deliver_head()) return 0;
  const std::size_t length = size * count;
  transfer->body_bytes += length;
  // The chunk that passes the limit is not handed on. With a limit of 10 and two chunks of 6, the
  // first is delivered and the second makes 12 and stops the transfer; exactly 10 is allowed.
  if (const auto limit = transfer->request->max_body_bytes;
      limit && transfer->body_bytes > *limit) {
    transfer->callback_error = body_too_large(*limit);
    return 0;
  }
  // Without an on_chunk the body is counted and dropped.
  if (transfer->handler->on_chunk) {
    auto written = transfer->handler->on_chunk(std::string_view(data, length));
    if (!written) {
      transfer->callback_error = std::move(written).error();
      return 0;
    }
  }
  return length;
}

// Runs before every request curl sends, the first and each redirect's: with same_origin_only, a
// request to another origin than the first one's is stopped before any byte of it goes out.
int on_before_request(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  char* url = nullptr;
  // During a redirect this is the URL about to be requested, not the one in Request. The pointer
  // belongs to curl and is not freed here.
  curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url);
  const std::string origin = origin_of(url);
  const std::string shown(url != nullptr ? url : "");
  // An empty first_origin marks the first request. Its origin must be readable, since the later
  // ones are compared with it.
  if (transfer->first_origin.empty()) {
    if (origin.empty()) {
      transfer->callback_error =
          lyr::Error("cannot tell the origin of " + shown, lyr::ErrorKind::InvalidInput);
      return CURL_PREREQFUNC_ABORT;
    }
    transfer->first_origin = origin;
    return CURL_PREREQFUNC_OK;
  }
  // A later URL that cannot be parsed has an empty origin, matches nothing and is refused as well.
  if (origin == transfer->first_origin) return CURL_PREREQFUNC_OK;
  transfer->callback_error =
      lyr::Error("redirect to another origin refused: " + shown, lyr::ErrorKind::Unsupported);
  return CURL_PREREQFUNC_ABORT;
}

// A variable that is unset or empty leaves curl's built-in setting in place. Both may be set, one
// for a bundle file and one for a directory.
void set_trust_store(CURL* easy) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
}

}  // namespace

// Gives a copy of the first match when a header is repeated, and nullopt when there is none.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

lyr::Result<ResponseHead> stream(const Request& request, StreamHandler& handler) {
  global_init_once();
  EasyHandle easy(curl_easy_init());
  if (!easy) return lyr::Error("failed to create HTTP client");
  CURL* h = easy.get();

  // Starts empty, so transport_error leaves the detail out when curl wrote none. curl keeps the
  // pointer, so the buffer has to last through the transfer.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps curl from using signals for its time-outs, which would not work with transfers on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set apart from the line above so that a redirect cannot switch to another kind of URL either.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A proxy's CONNECT answer is not the server's head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Following one more redirect than this ends the transfer with a curl error.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  // The limit is capped at the largest curl_off_t, because a greater unsigned value would turn
  // negative in the cast.
  if (request.max_body_bytes) {
    // Refuses a declared length at once; the body callback counts what actually arrives.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         *request.max_body_bytes,
                         static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
  }
  // Covers the whole transfer including the body, so a long stream needs a large value. Zero or
  // less sets no overall limit.
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  // Zero or less leaves curl's own connect time-out in force.
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (!request.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  set_trust_store(h);

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // A failed append leaves the old list as it was, still owned by `headers` and freed on return.
    if (grown == nullptr) return lyr::Error("failed to build request headers");
    // Appending to a list that is not empty returns the same first node, so the old pointer must
    // be let go before reset; otherwise reset would free the list it is about to own.
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  // curl adds "Expect: 100-continue" to larger bodies; servers here never need it.
  if (request.body) {
    // A name with a colon and no value tells curl to leave out its own header of that name.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown == nullptr) return lyr::Error("failed to build request headers");
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  // curl keeps only the pointer, so `headers` must live until the transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    // Changes only the method's name on the wire; how the body is sent follows from the options
    // below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size is given because curl would otherwise measure the body up to its first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // The bytes are not copied: the caller's Request must stay unchanged until stream returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }

  Transfer transfer;
  transfer.easy = h;
  transfer.request = &request;
  transfer.handler = &handler;
  // Without this option no origin is recorded or compared.
  if (request.same_origin_only) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_before_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  // Comes first because curl reports an abort by a callback only as a general write or abort
  // error.
  if (transfer.callback_error) return std::move(*transfer.callback_error);
  // curl stopped at the declared length, before on_body could count anything; the error is made
  // the same as the counted one.
  if (code == CURLE_FILESIZE_EXCEEDED && request.max_body_bytes) {
    return body_too_large(*request.max_body_bytes);
  }
  if (code != CURLE_OK) return transport_error(h, code, error_buffer);
  // Delivers a head that was still held back when the transfer ended well. If it went out earlier,
  // this does nothing.
  if (!transfer.deliver_head()) return std::move(*transfer.callback_error);
  return std::move(transfer.head);
}

// Holds the whole body in memory, so max_body_bytes is what bounds it. When the transfer fails,
// the part received so far is dropped.
lyr::Result<Response> perform(const Request& request) {
  std::string body;
  StreamHandler handler;
  handler.on_chunk = [&body](std::string_view chunk) -> lyr::Status {
    body.append(chunk);
    return lyr::ok();
  };
  LYR_TRY_ASSIGN(auto head, stream(request, handler));
  return Response{std::move(head), std::move(body)};
}

// Judges by the kind alone. A head past kMaxHeadBytes has the same kind, and so would a handler's
// own InvalidData error, which stream passes through.
bool is_reply_too_large(const lyr::Error& error) {
  return error.kind() == lyr::ErrorKind::InvalidData;
}

// The views point to string literals and stay valid for the life of the program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Also reached by codes within the usual ranges that have no entry, such as 306. Callers must
    // expect the empty text, as non_json_reply_error does.
    default:
      return "";
  }
}

}  // namespace vek::http
