#pragma once
// The local notification server's connections, served event by event on the run time's workers
// (one strand for the whole server): no thread per connection, so no number of slow or idle
// peers can keep a request from being served or the server from stopping.
//
// Every connection is bounded: its whole request must arrive within the request time of the
// accept (or of the previous answer), the first byte of it within the idle time; its head and
// body are bounded (http_request_reader.hpp) and judged on the head, so a refused peer is
// answered before its body is read. The number of connections is capped, in all and per source
// address: a new one pushes out the oldest that is idle (else the oldest still sending a
// request), taking those of sources that may not post first. Notifications are shown through
// the ShowQueue, off the workers.
//
// Its parts: accepting and stopping (notification_listener.cpp), one connection's requests and
// deadlines (notification_connection.hpp), the table of connections and who is pushed out
// (notification_connection_table.hpp); sockets come close-on-exec from platform/tcp_listener.hpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "shell/show_queue.hpp"
#include "util/log_throttle.hpp"
#include "util/result.hpp"

namespace vek {

struct NotificationServerOptions {
  std::string host = "0.0.0.0";
  int port = 46285;  // 0: any free port (tests)
  std::size_t max_body_bytes = 64 * 1024;
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds idle_timeout{2000};
  std::size_t max_connections = 256;
  std::size_t max_connections_per_source = 32;
  // stop() lets requests in progress finish for this long, then closes what is left.
  std::chrono::milliseconds drain_timeout{2000};
  std::size_t max_head_bytes = 8 * 1024;
  // How many warnings of one kind that peers cause (refused requests, bodies that are no JSON)
  // are written; the rest are counted (util/log_throttle.hpp), the count written at the latest
  // when the server stops.
  lyr::log::LogThrottle::Limits peer_warnings{};
};

class NotificationListener {
 public:
  // Binds and listens (close-on-exec, no SO_REUSEPORT: a second listener on the port fails);
  // the error is the system's. Accepting starts at once.
  static lyr::Result<std::unique_ptr<NotificationListener>> open(
      Runtime& runtime, std::shared_ptr<ShowQueue> shows, const NotificationServerOptions& options);
  ~NotificationListener();  // shutdown()
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  int port() const { return port_; }

  // Stops accepting and closes idle connections at once; requests in progress may finish within
  // the drain time, then every connection left is closed. Returns when all are closed (when the
  // run time no longer runs, at once). Call it off the run time's workers.
  void shutdown();

  struct State;

 private:
  NotificationListener(std::shared_ptr<State> state, Runtime& runtime, int port);
  std::shared_ptr<State> state_;
  Runtime& runtime_;
  int port_;
  bool shut_down_ = false;
};

}  // namespace vek
