#include "shell/app_state.hpp"

namespace vek {

void AppState::shutdown_services() const {
  if (notification_server) notification_server->stop();
  // The engine manager's stop joins here when it lands (its outcome is ignored).
}

}  // namespace vek
