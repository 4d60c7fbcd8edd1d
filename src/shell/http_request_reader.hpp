#pragma once
// Reads the HTTP/1.x requests of one connection from its bytes as they arrive, in two steps per
// request so that the head can be judged before any body byte is taken: feed() until the head is
// done, then read_body() (and feed() on) until the request is complete, or drop the connection.
// Bodies are framed by Content-Length or chunked. What it holds is bounded: the head by the head
// limit, the body by the body limit, and the bytes not yet parsed (a chunk-size line, trailers,
// the start of a pipelined request) by the head limit again. Not thread-safe.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vek::http_server {

struct RequestLimits {
  std::size_t head_bytes = 8 * 1024;
  std::size_t body_bytes = 64 * 1024;
};

// What the head says about the request.
struct RequestHead {
  std::string method;
  std::string path;  // the request target without its query
  int version = 11;  // 10 or 11
  bool keep_alive = false;
  bool expects_continue = false;  // "Expect: 100-continue"
  bool has_body = false;          // chunked, or a Content-Length above zero
  bool body_too_large = false;    // a Content-Length above the body limit
  bool content_encoded = false;   // a Content-Encoding other than identity
  bool transfer_encoded = false;  // a Transfer-Encoding other than chunked alone
};

class RequestReader {
 public:
  enum class Step {
    need_more,  // feed more bytes
    head_done,  // head() is known; read_body() to go on
    complete,   // head() and body() are known; next_request() for the next one
    failed,     // failure_status() says why; the connection cannot go on
  };

  explicit RequestReader(RequestLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the bytes and parses as far as the current step allows. Before read_body() nothing
  // past the head is parsed; bytes held unparsed past the head limit fail the request (413).
  Step feed(std::string_view bytes);
  // After head_done: parses the body from the bytes held, and from later feeds (a request without
  // a body is complete at once). A body the head already shows too large or encoded fails here
  // (413, 415, 501) without a byte of it taken.
  Step read_body();
  // After complete: starts the next request with the bytes held past this one.
  Step next_request();

  Step step() const { return step_; }
  const RequestHead& head() const { return head_; }
  const std::string& body() const;
  // 400 malformed, 413 body or held bytes over their limit, 415/501 encoded, 431 head too large.
  int failure_status() const { return failure_status_; }
  // Bytes held that are not yet parsed.
  std::size_t unparsed() const { return pending_.size(); }
  // True when some byte of the current request has arrived.
  bool started() const;

 private:
  Step parse();
  Step fail(int status);
  void read_head();

  struct Parser;
  RequestLimits limits_;
  std::unique_ptr<Parser> parser_;
  std::string pending_;
  RequestHead head_;
  Step step_ = Step::need_more;
  bool body_wanted_ = false;
  std::size_t stalled_at_ = 0;  // bytes held when the parser last took none of them
  int failure_status_ = 0;
};

}  // namespace vek::http_server
