#include "shell/notification_connection.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "shell/notification_listener_state.hpp"
#include "shell/peer_requests.hpp"

namespace vek::notification_listener {
namespace {

using tcp = asio::ip::tcp;

// After an answer that ends the connection, what the peer still sends is read and dropped for a
// short while (never parsed or kept), so that closing does not reset the connection before the
// answer has reached the peer.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 64 * 1024;

}  // namespace

Connection::Connection(std::shared_ptr<State> s, tcp::socket sock, std::string peer_ip)
    : server(std::move(s)),
      socket(std::move(sock)),
      timer(server->strand),
      reader(http_server::RequestLimits{server->options.max_head_bytes,
                                        server->options.max_body_bytes}),
      may_post(http_server::peer_allowed(peer_ip)),
      peer(std::move(peer_ip)) {}

void Connection::start_request(Step step) {
  phase = Phase::idle;
  route.reset();
  const auto now = Clock::now();
  request_deadline = now + server->options.request_timeout;
  arm(std::min(request_deadline, now + server->options.idle_timeout));
  on_step(step);
}

void Connection::wait_readable() {
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (self->closed) return;
    if (ec) return self->close();
    self->readable();
  });
}

void Connection::readable() {
  std::error_code ec;
  const std::size_t n = socket.read_some(asio::buffer(server->scratch), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_readable();
  if (ec) return close();  // the peer closed or failed, also in the middle of a request
  if (phase == Phase::closing) {
    lingered += n;
    if (lingered > kLingerBytes) return close();
    return wait_readable();
  }
  on_step(reader.feed(std::string_view(server->scratch.data(), n)));
}

void Connection::on_step(Step step) {
  switch (step) {
    case Step::need_more:
      if (phase == Phase::idle && reader.started()) {
        phase = Phase::reading;
        arm(request_deadline);
      }
      return wait_readable();
    case Step::head_done:
      if (phase == Phase::idle) phase = Phase::reading;
      return on_head();
    case Step::complete:
      return on_complete();
    case Step::failed:
      return respond(http_server::Answer{reader.failure_status()}, false);
  }
}

void Connection::on_head() {
  const auto& head = reader.head();
  auto decision = http_server::answer_head(head, peer, server->warnings);
  if (const auto* answer = std::get_if<http_server::Answer>(&decision)) {
    // Answered on the head: a body that was sent is never read, so the connection ends.
    const bool keep = head.keep_alive && !head.has_body && reader.read_body() == Step::complete;
    return respond(*answer, keep);
  }
  route = std::get<http_server::Route>(decision);
  if (head.expects_continue && head.version == 11 && head.has_body) {
    out = std::string(http_server::kContinue);
    asio::async_write(socket, asio::buffer(out),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        if (self->closed) return;
                        if (ec) return self->close();
                        self->out.clear();
                        self->on_step(self->reader.read_body());
                      });
    return;
  }
  on_step(reader.read_body());
}

void Connection::on_complete() {
  auto outcome = http_server::answer_post(*route, peer, reader.body(), server->warnings);
  const bool keep = reader.head().keep_alive;
  if (!outcome.notification) return respond(outcome.answer, keep);
  // The answer waits for the show, as the handler's synchronous call would; the show itself runs
  // off the workers.
  phase = Phase::handling;
  timer.cancel();
  auto self = shared_from_this();
  server->shows->push(std::move(outcome.notification->title), std::move(outcome.notification->body),
                      [self, answer = outcome.answer, keep] {
                        asio::post(self->server->strand, [self, answer, keep] {
                          if (!self->closed) self->respond(answer, keep);
                        });
                      });
}

void Connection::respond(const http_server::Answer& answer, bool keep_alive) {
  if (closed) return;
  keep_alive = keep_alive && !server->stopping;
  phase = Phase::writing;
  close_after = !keep_alive;
  out = http_server::format_answer(answer, reader.head().version, keep_alive);
  arm(Clock::now() + server->options.request_timeout);
  asio::async_write(socket, asio::buffer(out),
                    [self = shared_from_this()](std::error_code ec, std::size_t) {
                      if (self->closed) return;
                      if (ec) return self->close();
                      self->written();
                    });
}

void Connection::written() {
  out = std::string();
  if (close_after) return linger();
  start_request(reader.next_request());
}

void Connection::linger() {
  phase = Phase::closing;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  lingered = 0;
  arm(Clock::now() + kLingerTime);
  wait_readable();
}

void Connection::arm(Clock::time_point deadline) {
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this()](std::error_code ec) {
    if (self->closed || ec == asio::error::operation_aborted) return;
    if (self->timer.expiry() > Clock::now()) return;  // moved after this wait ended
    self->timed_out();
  });
}

void Connection::timed_out() {
  if (phase == Phase::reading) {
    // A request that did not arrive in time: one try at telling the peer, never a wait (the
    // socket is non-blocking).
    const auto answer = http_server::format_answer(http_server::Answer{408}, 11, false);
    std::error_code ignored;
    (void)socket.send(asio::buffer(answer), 0, ignored);
  }
  close();
}

void Connection::close() {
  if (closed) return;
  closed = true;
  std::error_code ignored;
  timer.cancel();
  socket.close(ignored);
  server->remove(*this);  // may drop the last reference but one: `self` of the caller's handler
}

}  // namespace vek::notification_listener
