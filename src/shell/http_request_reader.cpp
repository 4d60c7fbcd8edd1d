#include "shell/http_request_reader.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <limits>

namespace vek::http_server {

namespace http = boost::beast::http;

struct RequestReader::Parser {
  explicit Parser(const RequestLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.head_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The Content-Length is judged with the head (after the peer); chunks count once the body
    // is wanted.
    parser.body_limit(boost::none);
    parser.eager(false);  // stop after the head, so nothing of the body is taken before it
  }
  http::request_parser<http::string_body> parser;
};

namespace {

// Every coding of a Content-Encoding list is "identity".
bool identity_only(boost::beast::string_view value) {
  for (const auto coding : http::token_list{value}) {
    if (!boost::beast::iequals(coding, "identity")) return false;
  }
  return true;
}

bool chunked_only(boost::beast::string_view value) {
  int codings = 0;
  for (const auto coding : http::token_list{value}) {
    if (++codings > 1 || !boost::beast::iequals(coding, "chunked")) return false;
  }
  return codings == 1;
}

int status_of(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace

RequestReader::RequestReader(RequestLimits limits)
    : limits_(limits), parser_(std::make_unique<Parser>(limits_)) {}

RequestReader::~RequestReader() = default;

const std::string& RequestReader::body() const {
  return parser_->parser.get().body();
}

bool RequestReader::started() const {
  return !pending_.empty() || parser_->parser.got_some();
}

RequestReader::Step RequestReader::feed(std::string_view bytes) {
  if (step_ == Step::failed) return step_;
  pending_.append(bytes);
  return parse();
}

RequestReader::Step RequestReader::read_body() {
  if (step_ != Step::head_done) return step_;
  if (head_.has_body && head_.content_encoded) return fail(415);
  if (head_.transfer_encoded) return fail(501);
  if (head_.body_too_large) return fail(413);
  body_wanted_ = true;
  auto& parser = parser_->parser;
  parser.body_limit(limits_.body_bytes);
  // One allocation of at most the limit, whatever the chunks are.
  if (parser.chunked()) parser.get().body().reserve(limits_.body_bytes);
  step_ = parser.is_done() ? Step::complete : Step::need_more;
  return parse();
}

RequestReader::Step RequestReader::next_request() {
  if (step_ != Step::complete) return step_;
  parser_ = std::make_unique<Parser>(limits_);
  head_ = {};
  body_wanted_ = false;
  stalled_at_ = 0;
  step_ = Step::need_more;
  return parse();
}

RequestReader::Step RequestReader::fail(int status) {
  failure_status_ = status;
  step_ = Step::failed;
  pending_.clear();
  pending_.shrink_to_fit();
  return step_;
}

void RequestReader::read_head() {
  const auto& parser = parser_->parser;
  const auto& message = parser.get();
  head_.method = std::string(message.method_string());
  const auto target = message.target();
  head_.path = std::string(target.substr(0, target.find('?')));
  head_.version = static_cast<int>(message.version());
  head_.keep_alive = parser.keep_alive();
  const auto length = parser.content_length();
  head_.has_body = parser.chunked() || (length && *length > 0);
  head_.body_too_large = length && *length > limits_.body_bytes;
  for (const auto& field : message) {
    if (field.name() == http::field::expect) {
      head_.expects_continue = boost::beast::iequals(field.value(), "100-continue");
    } else if (field.name() == http::field::content_encoding) {
      head_.content_encoded = head_.content_encoded || !identity_only(field.value());
    } else if (field.name() == http::field::transfer_encoding) {
      head_.transfer_encoded = head_.transfer_encoded || !chunked_only(field.value());
    }
  }
}

RequestReader::Step RequestReader::parse() {
  auto& parser = parser_->parser;
  for (;;) {
    if (step_ == Step::complete || step_ == Step::failed) return step_;
    if (step_ == Step::head_done && !body_wanted_) {
      // Fed again before the caller decided: held, and a peer that keeps sending is cut off.
      if (pending_.size() > limits_.head_bytes) return fail(413);
      return step_;
    }
    if (parser.is_done()) return step_ = Step::complete;
    if (pending_.empty()) return step_ = Step::need_more;

    const bool had_head = parser.is_header_done();
    // Waiting for the rest of a chunk-size line or of the trailers: the parser takes them again
    // only with more bytes, and only with five or more (it asserts so after the last chunk; no
    // valid rest of a chunked body is shorter than "0\r\n\r\n").
    if (had_head && stalled_at_ > 0 && (pending_.size() <= stalled_at_ || pending_.size() < 5)) {
      return step_ = Step::need_more;
    }
    boost::beast::error_code ec;
    const std::size_t used =
        parser.put(boost::asio::const_buffer(pending_.data(), pending_.size()), ec);
    pending_.erase(0, used);
    stalled_at_ = used == 0 && had_head ? pending_.size() : 0;
    if (ec == http::error::need_more) {
      // The head is bounded by the parser; a chunk-size line or the trailers here.
      if (pending_.size() > limits_.head_bytes) return fail(had_head ? 400 : 431);
      return step_ = Step::need_more;
    }
    if (ec) return fail(status_of(ec));
    if (!had_head && parser.is_header_done()) {
      read_head();
      return step_ = Step::head_done;
    }
    if (used == 0 && !parser.is_done()) return step_ = Step::need_more;
  }
}

}  // namespace vek::http_server
