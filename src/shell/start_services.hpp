#pragma once
// Start-up steps shared by the program and its test harnesses.

#include "shell/notification_server.hpp"

namespace vek {

// Starts the server; a failure (the port is taken) is logged at Warn with its whole chain and the
// program goes on without the server.
void start_local_notification_server(HttpServerController& controller);

}  // namespace vek
