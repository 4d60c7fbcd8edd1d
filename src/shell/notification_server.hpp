#pragma once
// The local notification server: peers of the virtual network (and processes on this computer)
// POST /tap and /private_message to port 46285 to raise a desktop notification here. Only
// 127.0.0.0/8 and 172.23.0.0/16 may send; every answer of the two routes carries the CORS
// headers. The connections are served on the run time (notification_listener.hpp), bounded in
// size, time and number, so hostile peers cannot hold the server, its memory or the exit path.
//
// HttpServerController starts and stops it. start() returns once the port is bound and accepting
// has begun; stop() stops accepting, lets requests in progress finish for at most the drain time
// (2 s), then closes what is left. All methods are thread-safe; the mutex is never held while
// binding or waiting.

#include <memory>
#include <mutex>

#include "platform/notifier.hpp"
#include "runtime/runtime.hpp"
#include "shell/notification_listener.hpp"
#include "util/result.hpp"

namespace vek {

class HttpServerController {
 public:
  // The run time serves the connections and shows the notifications on its blocking pool; both
  // must outlive the controller.
  HttpServerController(Runtime& runtime, Notifier& notifier,
                       NotificationServerOptions options = {});
  ~HttpServerController();  // stops a running server and waits for a notification being shown
  HttpServerController(const HttpServerController&) = delete;
  HttpServerController& operator=(const HttpServerController&) = delete;

  // Already starting or running: success, nothing done. A bind failure is the error
  // "failed to bind local notification server" over the system error.
  lyr::Status start();
  // Bounded by the drain time (plus a short margin); call it off the run time's workers.
  void stop();
  // The bound port while running, else 0.
  int port() const;

 private:
  Runtime& runtime_;
  const NotificationServerOptions options_;
  std::shared_ptr<ShowQueue> shows_;
  mutable std::mutex mutex_;
  bool starting_ = false;
  std::unique_ptr<NotificationListener> listener_;
};

}  // namespace vek
