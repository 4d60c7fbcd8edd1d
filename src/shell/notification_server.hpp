#pragma once
// The local notification server: peers of the virtual network (and processes on this computer)
// POST /tap and /private_message to port 46285 to raise a desktop notification here. Only
// 127.0.0.0/8 and 172.23.0.0/16 may send; every answer of the two routes carries the CORS
// headers. The server caps request bodies and bounds every read, so a peer that sends half a
// request cannot hold a connection, or the exit path, open for long.
//
// HttpServerController starts and stops it. start() returns once the port is bound and the serve
// thread runs; stop() stops accepting, lets requests in progress finish and waits for the thread.
// All methods are thread-safe; the mutex is never held while binding or waiting.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/notifier.hpp"
#include "util/result.hpp"

namespace httplib {
class Server;
}

namespace vek {

struct NotificationServerOptions {
  std::string host = "0.0.0.0";
  int port = 46285;  // 0: any free port (tests)
  std::size_t max_body_bytes = 64 * 1024;
  std::chrono::seconds read_timeout{5};
};

class HttpServerController {
 public:
  explicit HttpServerController(Notifier& notifier, NotificationServerOptions options = {});
  ~HttpServerController();  // stops a running server
  HttpServerController(const HttpServerController&) = delete;
  HttpServerController& operator=(const HttpServerController&) = delete;

  // Already starting or running: success, nothing done. A bind failure is the error
  // "failed to bind local notification server" over the system error.
  lyr::Status start();
  void stop();
  // The bound port while running, else 0.
  int port() const;

 private:
  Notifier& notifier_;
  const NotificationServerOptions options_;
  mutable std::mutex mutex_;
  bool starting_ = false;
  std::shared_ptr<httplib::Server> server_;  // the cancellation handle
  std::thread serve_thread_;
  int port_ = 0;
};

}  // namespace vek
