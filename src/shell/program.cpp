/*
 * Wires the program together: it picks a log directory, creates the objects the window depends on,
 * and hands options and hooks to run_desktop_app. The hooks capture locals of run() by reference,
 * so they must not be called once it has returned. The setup hook creates the dispatcher and
 * run_setup registers the shared state with it; the close, second-launch, terminate and command
 * hooks therefore also handle the time before that.
 */
#include "shell/program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/desktop_app.hpp"
#include "platform/privilege.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/log_dir.hpp"
#include "shell/log_sinks.hpp"
#include "shell/page_script.hpp"
#include "shell/setup.hpp"
#include "shell/window_rules.hpp"

namespace vek {

int run(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }

  const PathInputs paths = inputs_from_environment();
  const auto log_dir =
      choose_log_dir(log_dir_candidates(paths, app_config::kIdentifier), std::cerr);
  install_program_logging(log_dir);

  // Only the variable's presence counts; an empty value also marks this process as relaunched.
  const bool relaunched = std::getenv("VEK_ADMIN_RELAUNCH_ATTEMPTED") != nullptr;
  Runtime runtime;
  auto notifier = make_desktop_notifier(app_config::kProductName);
  auto opener = make_desktop_opener();
  // Null until the setup hook runs. Declared after the runtime, notifier and opener it is given,
  // so it is destroyed before them.
  std::unique_ptr<CommandDispatcher> dispatcher;

  DesktopOptions options;
  options.identifier = app_config::kIdentifier;
  options.title = app_config::kMainWindow.title;
  options.width = app_config::kMainWindow.width;
  options.height = app_config::kMainWindow.height;
  options.resizable = app_config::kMainWindow.resizable;
  options.init_script = kPageInitScript;
  options.assets = embedded_assets();
  options.automation = automation;
  options.relaunched = relaunched;

  DesktopHooks hooks;
  hooks.setup = [&](AppHandle& app) {
    dispatcher =
        std::make_unique<CommandDispatcher>(ShellServices{runtime, app, *notifier, *opener});
    SetupEnvironment env;
    env.is_root = ::geteuid() == 0;
    env.relaunch_attempted = relaunched;
    env.request_relaunch = request_admin_relaunch;
    env.data_dir = app_data_dir(paths, app_config::kIdentifier);
    return run_setup(env, ShellServices{runtime, app, *notifier, *opener}, *dispatcher);
  };
  hooks.close_requested = [&](AppHandle& app) {
    const auto state = dispatcher ? dispatcher->state() : nullptr;
    // Without a registered state there are no services to stop, so the window may close at once.
    if (!state) return true;
    return handle_close_request(app, *state, dispatcher->notifications(), runtime);
  };
  hooks.second_launch = [&](AppHandle& app) {
    const auto state = dispatcher ? dispatcher->state() : nullptr;
    // Once an exit has begun, the window is not brought back.
    if (state && state->exit_in_progress->load()) return false;
    handle_second_launch(app);
    return true;
  };
  hooks.loop_ended = [&] { runtime.shutdown(); };
  hooks.terminate_requested = [&](AppHandle& app) {
    const auto state = dispatcher ? dispatcher->state() : nullptr;
    if (!state) return app.exit(0);
    start_exit(runtime, app, *state);
  };
  hooks.command = [&](std::string_view name, const nlohmann::ordered_json& args,
                      CommandResponder respond) {
    // Before setup the left side is false, so `respond` is not moved from.
    return dispatcher && dispatcher->dispatch(name, args, std::move(respond));
  };

  const int status = run_desktop_app(options, std::move(hooks));
  // When the loop_ended hook has run, this is a second call, so shutdown() has to tolerate being
  // repeated.
  runtime.shutdown();
  return status;
}

}  // namespace vek
