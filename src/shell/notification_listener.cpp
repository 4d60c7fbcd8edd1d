/*
 * Accepts peers on a non-blocking listening socket and winds the server down within a bounded
 * time. open() binds and posts the first accept_next() to the strand; from there accept_next()
 * waits for the socket to become readable, accept_ready() takes a batch, and adopt() turns a
 * descriptor into a connection in the table. shutdown() runs on the caller's thread: it posts
 * begin_stop() to the strand and waits on a future that end_if_empty() fulfils once the table is
 * empty. Handlers hold a shared pointer to the state, so it can outlive the listener object.
 */
#include "shell/notification_listener.hpp"

#include <netinet/in.h>

#include <asio/post.hpp>

#include "platform/tcp_listener.hpp"
#include "shell/notification_connection.hpp"
#include "shell/notification_listener_state.hpp"
#include "util/log.hpp"

namespace vek {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::http_server");

using asio::ip::tcp;
using notification_listener::Connection;
using Accepted = platform::Accepted;

// Out of descriptors: accepting again after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Accepted per turn before other work on the strand runs.
constexpr int kAcceptBatch = 64;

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

}  // namespace

void NotificationListener::State::accept_next() {
  acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](std::error_code ec) {
    // Closing the acceptor ends the wait with an error, but a wait that had already succeeded may
    // still be queued then, hence the second test.
    if (ec || self->stopping) return;
    self->accept_ready();
  });
}

void NotificationListener::State::accept_ready() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    auto accepted = platform::accept_connection(acceptor.native_handle());
    switch (accepted.outcome) {
      case Accepted::Outcome::connection:
        adopt(std::move(accepted.fd), accepted.peer);
        continue;
      case Accepted::Outcome::connection_lost:
        continue;
      case Accepted::Outcome::none_waiting:
        return accept_next();
      case Accepted::Outcome::out_of_resources:
        // The peer still waiting keeps the socket readable, so waiting on the socket now would
        // come straight back here and spin.
        accept_retry.expires_after(kAcceptRetry);
        accept_retry.async_wait([self = shared_from_this()](std::error_code ec) {
          if (!ec && !self->stopping) self->accept_next();
        });
        return;
      case Accepted::Outcome::failed:
        kLog.warn("local notification server stopped with error: {}",
                  lyr::Error::from_errno(accepted.error, "accept").to_string());
        return;
    }
  }
  // Reached after a full batch of 64: peers still waiting make the new wait complete at once, yet
  // other work on the strand gets its turn.
  accept_next();
}

void NotificationListener::State::adopt(lyr::UniqueFd fd, const sockaddr_storage& addr) {
  std::string peer = address_text(addr);
  // Every connection is busy answering: this one is refused.
  if (!connections.make_room(peer, options.max_connections, options.max_connections_per_source)) {
    return;
  }
  tcp::socket socket(strand);
  std::error_code ec;
  socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return;
  // The socket owns the descriptor from here; releasing it before assign() succeeded would leak it
  // on the error return.
  fd.release();
  socket.non_blocking(true, ec);
  auto connection =
      std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(peer));
  // Joins the table before it starts, because remove() erases by the position that add() stores.
  connections.add(connection);
  connection->start_request(Connection::Step::need_more);
}

void NotificationListener::State::remove(Connection& connection) {
  connections.remove(connection);
  end_if_empty();
}

void NotificationListener::State::begin_stop() {
  if (stopping) return;
  // Set before any connection is closed: end_if_empty() does nothing until it sees this flag.
  stopping = true;
  std::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // Nothing in progress on an idle connection: it ends now. The others may finish meanwhile.
  for (const auto& connection : connections.list(true)) connection->close();
  drain_timer.expires_after(options.drain_timeout);
  drain_timer.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->close_all();
  });
  // With no connection open, no remove() will come to end the stop, so it is tried here too.
  end_if_empty();
}

void NotificationListener::State::close_all() {
  shows->clear();
  for (const auto& connection : connections.list(false)) connection->close();
  end_if_empty();
}

void NotificationListener::State::end_if_empty() {
  if (!stopping || ended_set || !connections.empty()) return;
  // A promise can be fulfilled once only, and several paths lead here. The warning counts are
  // flushed first, so they are written before the future releases shutdown().
  ended_set = true;
  drain_timer.cancel();
  warnings.flush();
  ended.set_value();
}

lyr::Result<std::unique_ptr<NotificationListener>> NotificationListener::open(
    Runtime& runtime, std::shared_ptr<ShowQueue> shows, const NotificationServerOptions& options) {
  std::error_code ec;
  // Parses a numeric address and resolves no names: "localhost" ends in the error below.
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) return lyr::Error::from_errno(EADDRNOTAVAIL, "");
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(options.port));
  LYR_TRY_ASSIGN(lyr::UniqueFd fd,
                 platform::listen_tcp(endpoint.data(), static_cast<socklen_t>(endpoint.size())));

  auto state = std::make_shared<State>(runtime.io_context(), std::move(shows), options);
  state->acceptor.assign(endpoint.protocol(), fd.get(), ec);
  if (ec) return lyr::Error(ec.message());
  fd.release();
  state->acceptor.non_blocking(true, ec);
  // Asked of the socket, since with port 0 the system picks the number.
  const int port = state->acceptor.local_endpoint(ec).port();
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
  // The destructor calls this again after an explicit shutdown; the second call returns without
  // waiting.
  if (shut_down_) return;
  shut_down_ = true;
  asio::post(state_->strand, [state = state_] { state->begin_stop(); });
  if (runtime_.io_context().stopped()) return;  // nothing runs any more: nothing to wait for
  // The drain time bounds the wait; the margin covers workers busy with other tasks.
  (void)state_->ended_future.wait_for(state_->options.drain_timeout + std::chrono::seconds(1));
}

}  // namespace vek
