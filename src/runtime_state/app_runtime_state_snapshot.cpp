/*
 * Turns the snapshot into the JSON object the page receives; building a Json from a snapshot, as
 * AppRuntimeState::mutate does, reaches this function through nlohmann's argument-dependent
 * lookup.
 */
#include "runtime_state/app_runtime_state_snapshot.hpp"

#include "types/json_write.hpp"

namespace vek {

void to_json(Json& out, const AppRuntimeStateSnapshot& value) {
  // Starting from an empty object drops whatever out held before.
  out = Json::object();
  // Keys enter in the order of these statements, so moving a line changes the order the page is
  // promised.
  out["deviceName"] = value.device_name;
  out["servers"] = value.servers;
  out["isConnected"] = value.is_connected;
  put_or_null(out, "connectedTime", value.connected_time);
  put_or_null(out, "connectedServerId", value.connected_server_id);
  put_or_null(out, "connectedServerName", value.connected_server_name);
  put_or_null(out, "connectedIp", value.connected_ip);
  out["lyrDevices"] = value.lyr_devices;
  out["lyrConnectedStatus"] = value.lyr_connected_status;
  out["isManualDisconnect"] = value.is_manual_disconnect;
  out["hasTriedAutoConnectOnStartup"] = value.has_tried_auto_connect_on_startup;
  out["hasManuallyDisconnectedThisSession"] = value.has_manually_disconnected_this_session;
  put_or_null(out, "latestClientVersion", value.latest_client_version);
  out["publishedServices"] = value.published_services;
  put_or_null(out, "serviceCatalogError", value.service_catalog_error);
  put_or_null(out, "serviceCatalogUpdatedAt", value.service_catalog_updated_at);
}

}  // namespace vek
