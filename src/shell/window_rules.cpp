/*
 * Maps close requests and second launches to minimising, showing the window or exiting. Exits go
 * through start_exit to a pool job, where exit_in_progress admits one caller to the shutdown.
 */
#include "shell/window_rules.hpp"

#include "util/log.hpp"

namespace vek {
namespace {
const lyr::log::Logger kLog("vek_desk_client_lib");
}

void cleanup_and_exit(AppHandle& app, const AppState& state) {
  // The atomic exchange returns the old value, so of two simultaneous callers just one sees false
  // and goes on.
  if (state.exit_in_progress->exchange(true)) return;
  state.shutdown_services();
  app.exit(0);
}

void start_exit(Runtime& runtime, AppHandle& app, AppState state) {
  runtime.spawn_blocking_detached(
      [&app, state = std::move(state)] { cleanup_and_exit(app, state); });
}

bool handle_close_request(AppHandle& app, const AppState& state, ShowQueue& notices,
                          Runtime& runtime) {
  if (state.exit_in_progress->load()) return true;
  // An unset value counts as "tray"; any other text leads to the exit below.
  const std::string behavior = state.settings.get_string("closeBehavior").value_or("tray");
  if (behavior == "tray") {
    app.minimize_main_window();
    const auto notify = state.settings.get("trayNotificationEnabled");
    // A missing setting counts as enabled; only a JSON false silences the notice.
    if (!(notify && *notify == nlohmann::json(false))) {
      notices.push("Tessaline", "窗口已最小化，可以从任务栏恢复。", nullptr);
    }
    return false;
  }
  start_exit(runtime, app, state);
  return false;
}

void handle_second_launch(AppHandle& app) {
  kLog.info("detected a second app launch, focusing the existing window");
  app.show_main_window();
}

}  // namespace vek
