#pragma once
// The setup hook: runs once on the main thread when the window exists. It decides on the
// administrator relaunch, opens the settings, builds the shared state, starts the local
// notification server, registers the state with the dispatcher and performs the silent start.

#include <filesystem>
#include <functional>
#include <optional>

#include "shell/command_dispatcher.hpp"

namespace vek {

struct SetupEnvironment {
  bool is_root = false;
  bool relaunch_attempted = false;  // VEK_ADMIN_RELAUNCH_ATTEMPTED present
  std::function<lyr::Status()> request_relaunch;
  std::optional<std::filesystem::path> data_dir;  // none: unknown
  NotificationServerOptions server_options;
  std::chrono::milliseconds silent_start_delay{2000};
};

// Success also when a relaunch was requested (the exit is then under way and no state exists).
lyr::Status run_setup(const SetupEnvironment& env, ShellServices services,
                      CommandDispatcher& dispatcher);

}  // namespace vek
