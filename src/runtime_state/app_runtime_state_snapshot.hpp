#pragma once
// The one record the page draws its connection view from, pushed whole with the event
// "app-runtime-state-updated" and answered by get_app_runtime_state.
//
// JSON: every key always written, in this order (an absent optional value is null):
// deviceName, servers, isConnected, connectedTime, connectedServerId, connectedServerName,
// connectedIp, lyrDevices, lyrConnectedStatus, isManualDisconnect, hasTriedAutoConnectOnStartup,
// hasManuallyDisconnectedThisSession, latestClientVersion, publishedServices,
// serviceCatalogError, serviceCatalogUpdatedAt. Times are milliseconds since the Unix epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json_read.hpp"
#include "types/runtime_state_records.hpp"
#include "types/service_catalog_records.hpp"

namespace vek {

struct AppRuntimeStateSnapshot {
  std::string device_name;
  std::vector<ServerSummary> servers;
  bool is_connected = false;
  std::optional<std::int64_t> connected_time;
  std::optional<std::string> connected_server_id;
  std::optional<std::string> connected_server_name;
  std::optional<std::string> connected_ip;
  std::vector<LyrDevice> lyr_devices;
  LyrConnectedStatus lyr_connected_status = LyrConnectedStatus::disconnected;
  bool is_manual_disconnect = false;
  bool has_tried_auto_connect_on_startup = false;
  // Rises on the first manual disconnect and stays up for the run of the program.
  bool has_manually_disconnected_this_session = false;
  std::optional<LatestClientVersion> latest_client_version;
  std::vector<PublishedServiceCatalogItem> published_services;
  std::optional<std::string> service_catalog_error;
  std::optional<std::int64_t> service_catalog_updated_at;

  bool operator==(const AppRuntimeStateSnapshot&) const = default;
};

void to_json(Json& out, const AppRuntimeStateSnapshot& value);

}  // namespace vek
