#pragma once
// What the local notification server's listener and its connections share, on one strand of the
// run time: the accepting socket, the connections, the limits, the shows and the warnings.
// Private to the listener (notification_listener.cpp) and its connections.

#include <sys/socket.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <future>
#include <memory>

#include "shell/notification_connection_table.hpp"
#include "shell/notification_listener.hpp"
#include "shell/notification_routes.hpp"
#include "shell/show_queue.hpp"
#include "util/unique_fd.hpp"

namespace vek {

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

  // Accepting (notification_listener.cpp).
  void accept_next();
  void accept_ready();
  void adopt(lyr::UniqueFd fd, const sockaddr_storage& addr);
  // A connection that closed leaves the table.
  void remove(notification_listener::Connection& connection);
  // Stopping: no more accepting, idle connections closed at once, the rest when the drain time
  // is up; `ended` is set when no connection is left.
  void begin_stop();
  void close_all();
  void end_if_empty();

  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  asio::steady_timer drain_timer;
  const NotificationServerOptions options;
  std::shared_ptr<ShowQueue> shows;
  http_server::PeerWarnings warnings;
  notification_listener::ConnectionTable connections;
  std::array<char, 16 * 1024> scratch{};  // every read lands here first; the strand owns it
  bool stopping = false;
  bool ended_set = false;
  std::promise<void> ended;
  std::future<void> ended_future;
};

}  // namespace vek
