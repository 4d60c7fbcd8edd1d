/*
 * Starts and stops the listener for callers on different threads. The mutex guards just the
 * listener pointer and the starting flag; start() binds and stop() drains outside it, so port()
 * does not wait for either.
 */
#include "shell/notification_server.hpp"

#include "util/log.hpp"

namespace vek {
namespace {
const lyr::log::Logger kLog("vek_desk_client_lib::http_server");
}

HttpServerController::HttpServerController(Runtime& runtime, Notifier& notifier,
                                           NotificationServerOptions options)
    : runtime_(runtime),
      options_(std::move(options)),
      shows_(std::make_shared<ShowQueue>(runtime, notifier)) {}

HttpServerController::~HttpServerController() {
  // The listener stops before the queue closes, since requests finishing in the drain time may
  // still raise notifications.
  stop();
  // The notifier may go right after us: no show may still be using it.
  shows_->close();
}

lyr::Status HttpServerController::start() {
  {
    std::lock_guard lock(mutex_);
    // The flag covers the time in which the port is being bound without the lock; a second start()
    // then would otherwise try to bind it again.
    if (starting_ || listener_) return lyr::ok();
    starting_ = true;
  }
  auto listener = NotificationListener::open(runtime_, shows_, options_);
  if (!listener) {
    std::lock_guard lock(mutex_);
    starting_ = false;
    return std::move(listener).error().context("failed to bind local notification server");
  }
  kLog.info("local notification server started on {}:{}", options_.host, (*listener)->port());
  std::lock_guard lock(mutex_);
  listener_ = std::move(*listener);
  starting_ = false;
  return lyr::ok();
}

void HttpServerController::stop() {
  std::unique_ptr<NotificationListener> listener;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out lets one caller do the shutdown, and port() gives 0 from here on,
    // even while connections drain.
    listener = std::move(listener_);
  }
  if (listener) listener->shutdown();
}

int HttpServerController::port() const {
  std::lock_guard lock(mutex_);
  return listener_ ? listener_->port() : 0;
}

}  // namespace vek
