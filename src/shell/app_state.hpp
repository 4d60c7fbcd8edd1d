#pragma once
// The one record of shared services every command and handler works with. Built once by the
// setup hook; copies share everything (each member is a shared handle).
// A member left empty (tests build partial states) makes the commands that need it answer that
// they are not available.

#include <atomic>
#include <memory>

#include "config_server/config_server_client.hpp"
#include "lyr_manager/lyr_manager.hpp"
#include "machine_code/machine_code_service.hpp"
#include "runtime_state/app_runtime_state.hpp"
#include "service_catalog/catalog_client.hpp"
#include "service_catalog/session_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/notification_server.hpp"
#include "update/update_manager.hpp"

namespace vek {

struct AppState {
  AppState(SettingsStore store, std::shared_ptr<HttpServerController> server)
      : settings(std::move(store)), notification_server(std::move(server)) {}

  SettingsStore settings;
  std::shared_ptr<HttpServerController> notification_server;
  std::shared_ptr<MachineCodeService> machine_code_cache;
  std::shared_ptr<ConfigServerClient> config_client;
  std::shared_ptr<AppRuntimeState> runtime_state;
  std::shared_ptr<ConnectedServerSessionStore> session_store;
  std::shared_ptr<ServiceCatalogClient> catalog_client;
  std::shared_ptr<LyrManager> lyr_manager;
  std::shared_ptr<UpdateManager> update_manager;
  // Set once by the exit path; while set a window close is not intercepted.
  std::shared_ptr<std::atomic<bool>> exit_in_progress = std::make_shared<std::atomic<bool>>(false);

  // Stops the local notification server (its drain is bounded), then the engine.
  void shutdown_services() const;
};

}  // namespace vek
