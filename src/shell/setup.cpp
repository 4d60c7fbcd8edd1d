/*
 * Takes start-up from the privilege check to a registered state, and stops early on some paths. A
 * requested relaunch returns success, while a missing data directory or unreadable settings return
 * an error; in each case the dispatcher has been given no state. The services are built on the
 * caller's runtime and window, which must outlive them.
 */
#include "shell/setup.hpp"

#include "shell/start_services.hpp"
#include "user_files/user_dir.hpp"
#include "util/log.hpp"

namespace vek {
namespace {
const lyr::log::Logger kLog("vek_desk_client_lib");
}

lyr::Status run_setup(const SetupEnvironment& env, ShellServices services,
                      CommandDispatcher& dispatcher) {
  if (!env.is_root) {
    // A relaunched process that is still not root carries on without asking again; another request
    // here could repeat the relaunch endlessly.
    if (env.relaunch_attempted) {
      kLog.warn("macOS administrator relaunch was already attempted; continuing without root");
    } else {
      kLog.info("requesting macOS administrator privilege on launch");
      if (auto relaunch = env.request_relaunch(); relaunch) {
        kLog.info("macOS administrator relaunch requested; exiting current instance");
        services.app.exit(0);
        return lyr::ok();
      } else {
        // A refused request is not fatal: control falls through and start-up continues without
        // root.
        kLog.warn("failed to request macOS administrator privilege: {}",
                  relaunch.error().to_string());
      }
    }
  }

  if (!env.data_dir) return lyr::Error("failed to resolve the application data directory");
  // Opened only to make sure the folder exists; the handle ends with this statement, and the
  // settings are then opened by path.
  if (auto folder = UserDir::open(*env.data_dir, desktop_user(), UserDir::Create::Missing);
      !folder) {
    auto error = std::move(folder).error().context(
        "failed to create the application data directory " + env.data_dir->string());
    kLog.warn("{}", error.to_string());  // the start ends with the outer message only
    return error;
  }
  LYR_TRY_ASSIGN(SettingsStore settings, SettingsStore::open(*env.data_dir / "settings.json"));

  AppState state{settings, std::make_shared<HttpServerController>(
                               services.runtime, services.notifier, env.server_options)};
  state.machine_code_cache = std::make_shared<MachineCodeService>(services.runtime);
  state.config_client =
      std::make_shared<ConfigServerClient>(ConfigServerClient::from_environment());
  state.runtime_state = std::make_shared<AppRuntimeState>();
  state.session_store = std::make_shared<ConnectedServerSessionStore>();
  state.catalog_client = std::make_shared<ServiceCatalogClient>();
  state.lyr_manager = std::make_shared<LyrManager>(services.runtime);
  state.update_manager = std::make_shared<UpdateManager>();

  // The window outlives every service user (the run time ends first): a non-owning handle.
  const std::shared_ptr<EventEmitter> events(std::shared_ptr<void>(), &services.app);
  // `events` has an empty owner and so a use count of 0: a weak_ptr made from it would count as
  // expired, so holders must keep the shared_ptr itself.
  state.runtime_state->set_app_handle(events);
  state.lyr_manager->set_app_handle(events);
  state.lyr_manager->set_runtime_state(*state.runtime_state);

  // The two settings default in opposite directions. Only a JSON false turns the server off, so a
  // missing value or the string "false" leaves it on; only a JSON true turns silent start on, so 1
  // or "true" does not.
  const auto server_setting = settings.get("httpServerEnabled");
  const bool server_enabled = !(server_setting && *server_setting == nlohmann::json(false));
  const auto silent_setting = settings.get("silentStartEnabled");
  const bool silent_start = silent_setting && *silent_setting == nlohmann::json(true);

  if (server_enabled) {
    start_local_notification_server(*state.notification_server);
  } else {
    kLog.info("local notification server is disabled by settings");
  }

  // A failed server start is only logged, so registration follows either way.
  dispatcher.register_state(state);

  if (silent_start) {
    services.app.minimize_main_window();
    // One emit, the delay after setup; the first step of the repeating task only waits.
    auto first = std::make_shared<bool>(true);
    // Refers to the window handle rather than to `services`, a parameter that is gone when the
    // task runs.
    AppHandle& app = services.app;
    services.runtime.spawn_repeating(env.silent_start_delay, [first, &app] {
      // With the default delay of 2000 ms, the first call clears the flag and returns true to be
      // called again; the next call emits the event and returns false to end the repetition.
      if (*first) {
        *first = false;
        return true;
      }
      app.emit("check-auto-connect-on-silent-start", nullptr);
      return false;
    });
  }
  return lyr::ok();
}

}  // namespace vek
