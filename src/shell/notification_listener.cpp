#include "shell/notification_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <future>
#include <list>
#include <optional>
#include <unordered_map>

#include "shell/http_request_reader.hpp"
#include "shell/notification_routes.hpp"
#include "shell/peer_requests.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace vek {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::http_server");

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using http_server::RequestReader;
using Step = RequestReader::Step;

// After an answer that ends the connection, what the peer still sends is read and dropped for a
// short while (never parsed or kept), so that closing does not reset the connection before the
// answer has reached the peer.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 64 * 1024;
// Out of descriptors: accepting again after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Accepted per turn before other work on the strand runs.
constexpr int kAcceptBatch = 64;

enum class Phase {
  idle,      // no byte of the next request yet
  reading,   // a request is arriving
  handling,  // the notification of a complete request is being shown
  writing,   // the answer is being sent
  closing,   // answered and shut down for sending; lingering
};

// Which connection goes first when room is needed: lower goes first; -1 never. A source that may
// not post gets nothing but a refusal, so its connections all go before any of a peer that may:
// hosts that can only be refused never push out a tap by opening connections faster than it
// is read.
int eviction_rank(Phase phase, bool may_post) {
  const int refused_first = may_post ? 3 : 0;
  switch (phase) {
    case Phase::closing:
      return refused_first;
    case Phase::idle:
      return refused_first + 1;
    case Phase::reading:
      return refused_first + 2;
    default:
      return -1;
  }
}

std::string address_text(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6.sin6_addr.s6_addr), std::end(in6.sin6_addr.s6_addr), bytes.begin());
    return asio::ip::address_v6(bytes).to_string();
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
  return asio::ip::address_v4(ntohl(in4.sin_addr.s_addr)).to_string();
}

struct Connection;

}  // namespace

struct NotificationListener::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, std::shared_ptr<ShowQueue> s, const NotificationServerOptions& o)
      : strand(asio::make_strand(io)),
        acceptor(strand),
        accept_retry(strand),
        drain_timer(strand),
        options(o),
        shows(std::move(s)),
        warnings(o.peer_warnings),
        ended_future(ended.get_future()) {}

  void accept_next();
  void accept_ready();
  void adopt(int fd, const sockaddr_storage& addr);
  bool make_room(const std::string& source);
  bool evict(const std::string* source);
  void remove(Connection& connection);
  void begin_stop();
  void close_all();
  void end_if_empty();

  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  asio::steady_timer drain_timer;
  const NotificationServerOptions options;
  std::shared_ptr<ShowQueue> shows;
  http_server::PeerWarnings warnings;
  std::list<std::shared_ptr<Connection>> connections;  // oldest first
  std::unordered_map<std::string, std::size_t> per_source;
  std::array<char, 16 * 1024> scratch{};  // every read lands here first; the strand owns it
  bool stopping = false;
  bool ended_set = false;
  std::promise<void> ended;
  std::future<void> ended_future;
};

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
  using State = NotificationListener::State;

  Connection(std::shared_ptr<State> s, tcp::socket sock, std::string peer_ip)
      : server(std::move(s)),
        socket(std::move(sock)),
        timer(server->strand),
        reader(http_server::RequestLimits{server->options.max_head_bytes,
                                          server->options.max_body_bytes}),
        may_post(http_server::peer_allowed(peer_ip)),
        peer(std::move(peer_ip)) {}

  void start_request(Step step);
  void wait_readable();
  void readable();
  void on_step(Step step);
  void on_head();
  void on_complete();
  void respond(const http_server::Answer& answer, bool keep_alive);
  void written();
  void linger();
  void arm(Clock::time_point deadline);
  void timed_out();
  void close();

  std::shared_ptr<State> server;
  tcp::socket socket;
  asio::steady_timer timer;
  RequestReader reader;
  const bool may_post;  // the source address may post notifications
  const std::string peer;
  Phase phase = Phase::idle;
  std::optional<http_server::Route> route;
  Clock::time_point request_deadline;
  std::string out;  // the answer being written
  bool close_after = false;
  std::size_t lingered = 0;
  bool closed = false;
  std::list<std::shared_ptr<Connection>>::iterator position;
};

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
    // A request that did not arrive in time: one try at telling the peer, never a wait.
    const auto answer = http_server::format_answer(http_server::Answer{408}, 11, false);
    (void)::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

}  // namespace

void NotificationListener::State::accept_next() {
  acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->stopping) return;
    self->accept_ready();
  });
}

void NotificationListener::State::accept_ready() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      adopt(fd, addr);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec && !self->stopping) self->accept_next();
      });
      return;
    }
    kLog.warn("local notification server stopped with error: {}",
              lyr::Error::from_errno(err, "accept").to_string());
    return;
  }
  accept_next();
}

void NotificationListener::State::adopt(int fd, const sockaddr_storage& addr) {
  lyr::UniqueFd owned(fd);
  std::string peer = address_text(addr);
  if (!make_room(peer)) return;  // every connection is busy answering: this one is refused
  tcp::socket socket(strand);
  std::error_code ec;
  socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), owned.get(), ec);
  if (ec) return;
  owned.release();
  socket.non_blocking(true, ec);
  auto connection =
      std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(peer));
  connection->position = connections.insert(connections.end(), connection);
  ++per_source[connection->peer];
  connection->start_request(Step::need_more);
}

bool NotificationListener::State::make_room(const std::string& source) {
  const auto it = per_source.find(source);
  if (it != per_source.end() && it->second >= options.max_connections_per_source &&
      !evict(&source)) {
    return false;
  }
  return connections.size() < options.max_connections || evict(nullptr);
}

bool NotificationListener::State::evict(const std::string* source) {
  std::shared_ptr<Connection> victim;
  int victim_rank = -1;
  for (const auto& connection : connections) {
    if (source && connection->peer != *source) continue;
    const int rank = eviction_rank(connection->phase, connection->may_post);
    if (rank >= 0 && (victim_rank < 0 || rank < victim_rank)) {
      victim = connection;
      victim_rank = rank;
      if (rank == 0) break;
    }
  }
  if (!victim) return false;
  victim->close();
  return true;
}

void NotificationListener::State::remove(Connection& connection) {
  const auto it = per_source.find(connection.peer);
  if (it != per_source.end() && --it->second == 0) per_source.erase(it);
  connections.erase(connection.position);
  end_if_empty();
}

void NotificationListener::State::begin_stop() {
  if (stopping) return;
  stopping = true;
  std::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // Nothing in progress on an idle connection: it ends now. The others may finish meanwhile.
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& connection : connections) {
    if (connection->phase == Phase::idle) idle.push_back(connection);
  }
  for (const auto& connection : idle) connection->close();
  drain_timer.expires_after(options.drain_timeout);
  drain_timer.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->close_all();
  });
  end_if_empty();
}

void NotificationListener::State::close_all() {
  shows->clear();
  const std::vector<std::shared_ptr<Connection>> left(connections.begin(), connections.end());
  for (const auto& connection : left) connection->close();
  end_if_empty();
}

void NotificationListener::State::end_if_empty() {
  if (!stopping || ended_set || !connections.empty()) return;
  ended_set = true;
  drain_timer.cancel();
  warnings.flush();
  ended.set_value();
}

lyr::Result<std::unique_ptr<NotificationListener>> NotificationListener::open(
    Runtime& runtime, std::shared_ptr<ShowQueue> shows, const NotificationServerOptions& options) {
  std::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) return lyr::Error::from_errno(EADDRNOTAVAIL, "");
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(options.port));
  const tcp protocol = endpoint.protocol();

  lyr::UniqueFd fd(
      ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol()));
  if (!fd) return lyr::Error::from_errno(errno, "");
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return lyr::Error::from_errno(errno, "");
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const int port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(bound).sin_port);

  auto state = std::make_shared<State>(runtime.io_context(), std::move(shows), options);
  state->acceptor.assign(protocol, fd.get(), ec);
  if (ec) return lyr::Error(ec.message());
  fd.release();
  state->acceptor.non_blocking(true, ec);
  asio::post(state->strand, [state] { state->accept_next(); });
  return std::unique_ptr<NotificationListener>(
      new NotificationListener(std::move(state), runtime, port));
}

NotificationListener::NotificationListener(std::shared_ptr<State> state, Runtime& runtime, int port)
    : state_(std::move(state)), runtime_(runtime), port_(port) {}

NotificationListener::~NotificationListener() {
  shutdown();
}

void NotificationListener::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  asio::post(state_->strand, [state = state_] { state->begin_stop(); });
  if (runtime_.io_context().stopped()) return;  // nothing runs any more: nothing to wait for
  // The drain time bounds the wait; the margin covers workers busy with other tasks.
  (void)state_->ended_future.wait_for(state_->options.drain_timeout + std::chrono::seconds(1));
}

}  // namespace vek
