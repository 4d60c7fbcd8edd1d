#pragma once
// The one record of shared services every command and handler works with. Built once by the
// setup hook; copies share everything (each member is a shared handle).
//
// Services that have not landed in this tree yet (machine code cache, config client, runtime
// state, session store, catalog client, engine manager, update manager) join here as they do.

#include <atomic>
#include <memory>

#include "settings/settings_store.hpp"
#include "shell/notification_server.hpp"

namespace vek {

struct AppState {
  SettingsStore settings;
  std::shared_ptr<HttpServerController> notification_server;
  // Set once by the exit path; while set a window close is not intercepted.
  std::shared_ptr<std::atomic<bool>> exit_in_progress = std::make_shared<std::atomic<bool>>(false);

  // Stops the local notification server (waiting for its thread), then the engine.
  void shutdown_services() const;
};

}  // namespace vek
