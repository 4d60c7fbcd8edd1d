/*
 * Starts the local server and turns a failure into a logged warning, so callers have no result to
 * check.
 */
#include "shell/start_services.hpp"

#include "util/log.hpp"

namespace vek {
namespace {
const lyr::log::Logger kLog("vek_desk_client_lib");
}

void start_local_notification_server(HttpServerController& controller) {
  if (auto started = controller.start(); !started) {
    kLog.warn("failed to start local notification server: {}", started.error().to_string());
  }
}

}  // namespace vek
