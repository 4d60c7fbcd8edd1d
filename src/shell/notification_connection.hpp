#pragma once
// One connection of the local notification server (notification_listener.hpp), served event by
// event on the server's strand: its request read within its time limits, judged on its head,
// answered (after the notification is shown, through the server's ShowQueue), then the next
// request on it, or a short linger before it is closed.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "shell/http_request_reader.hpp"
#include "shell/notification_listener.hpp"
#include "shell/notification_routes.hpp"

namespace vek::notification_listener {

using Clock = std::chrono::steady_clock;

enum class Phase {
  idle,      // no byte of the next request yet
  reading,   // a request is arriving
  handling,  // the notification of a complete request is being shown
  writing,   // the answer is being sent
  closing,   // answered and shut down for sending; lingering
};

struct Connection : std::enable_shared_from_this<Connection> {
  using State = NotificationListener::State;
  using Step = http_server::RequestReader::Step;

  Connection(std::shared_ptr<State> s, asio::ip::tcp::socket sock, std::string peer_ip);

  // Begins a request (the first, or the next one after an answer) with `step` of the reader.
  void start_request(Step step);
  // Ends the connection at once; the server forgets it.
  void close();

  std::shared_ptr<State> server;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  http_server::RequestReader reader;
  const bool may_post;  // the source address may post notifications
  const std::string peer;
  Phase phase = Phase::idle;
  std::optional<http_server::Route> route;
  Clock::time_point request_deadline;
  std::string out;  // the answer being written
  bool close_after = false;
  std::size_t lingered = 0;
  bool closed = false;
  std::list<std::shared_ptr<Connection>>::iterator position;  // in the server's table

 private:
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
};

}  // namespace vek::notification_listener
