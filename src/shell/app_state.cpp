#include "shell/app_state.hpp"

namespace vek {

void AppState::shutdown_services() const {
  if (notification_server) notification_server->stop();
  if (lyr_manager) (void)lyr_manager->stop();  // its outcome is ignored; it bounds its own wait
}

}  // namespace vek
