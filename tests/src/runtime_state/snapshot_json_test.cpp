/*
 * Pins the exact JSON text written for a runtime state snapshot. Each table row pairs a snapshot
 * with its whole expected text, one left at its defaults and one filled in, so a renamed, moved or
 * missing key fails the comparison. A separate test looks up a status value the table does not
 * use, going through the JSON value instead of the text.
 */
#include <gtest/gtest.h>

#include "runtime_state/app_runtime_state_snapshot.hpp"
#include "types/json_write.hpp"

namespace vek {
namespace {

struct SnapshotCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  AppRuntimeStateSnapshot value;
  const char* json;
};

// The first server has no date and the service's endpoints stay untouched: the expected text
// leaves out last_updated for the former and writes an empty array for the latter.
AppRuntimeStateSnapshot filled() {
  AppRuntimeStateSnapshot s;
  s.device_name = "书房";
  s.servers = {{"s1", "Tokyo", std::nullopt}, {"s2", "Osaka", "2026-01-02"}};
  s.is_connected = true;
  // Too large for 32 bits, so a narrowed number would show in the text.
  s.connected_time = 1760000000123;
  s.connected_server_id = "s2";
  s.connected_server_name = "Osaka";
  s.connected_ip = "10.26.0.5";
  s.lyr_devices = {{"peer", "10.26.0.6", "检测中"}};
  s.lyr_connected_status = LyrConnectedStatus::connected;
  s.is_manual_disconnect = true;
  s.has_tried_auto_connect_on_startup = true;
  s.has_manually_disconnected_this_session = true;
  s.latest_client_version = LatestClientVersion{"0.4.0", "https://example.invalid/x"};
  PublishedServiceCatalogItem item;
  item.server_id = "s2";
  item.server_name = "Osaka";
  item.publisher_device_name = "nas";
  item.publisher_vek_ip = "10.26.0.7";
  item.service_id = "svc";
  item.service_name = "Files";
  item.description = "";
  item.access_mode = "http";
  // A negative time must come out as -5, not wrapped to a large unsigned number.
  item.updated_at = -5;
  s.published_services = {item};
  s.service_catalog_error = "boom";
  s.service_catalog_updated_at = 42;
  return s;
}

class SnapshotJson : public ::testing::TestWithParam<SnapshotCase> {};

// Comparing text makes key order count, which comparing parsed objects could miss.
TEST_P(SnapshotJson, EncodesEveryKeyInOrderWithNullForAbsentValues) {
  EXPECT_EQ(to_json_text(GetParam().value), GetParam().json);
}

// Absent snapshot values are written as null, whereas a server without a date loses the key
// altogether.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotJson,
    ::testing::Values(
        SnapshotCase{"fresh", AppRuntimeStateSnapshot{},
                     R"({"deviceName":"","servers":[],"isConnected":false,"connectedTime":null,)"
                     R"("connectedServerId":null,"connectedServerName":null,"connectedIp":null,)"
                     R"("lyrDevices":[],"lyrConnectedStatus":"disconnected",)"
                     R"("isManualDisconnect":false,"hasTriedAutoConnectOnStartup":false,)"
                     R"("hasManuallyDisconnectedThisSession":false,"latestClientVersion":null,)"
                     R"("publishedServices":[],"serviceCatalogError":null,)"
                     R"("serviceCatalogUpdatedAt":null})"},
        SnapshotCase{
            "filled", filled(),
            R"({"deviceName":"书房","servers":[{"server_id":"s1","server_name":"Tokyo"},)"
            R"({"server_id":"s2","server_name":"Osaka","last_updated":"2026-01-02"}],)"
            R"("isConnected":true,"connectedTime":1760000000123,"connectedServerId":"s2",)"
            R"("connectedServerName":"Osaka","connectedIp":"10.26.0.5",)"
            R"("lyrDevices":[{"name":"peer","ip":"10.26.0.6","latency":"检测中"}],)"
            R"("lyrConnectedStatus":"connected","isManualDisconnect":true,)"
            R"("hasTriedAutoConnectOnStartup":true,"hasManuallyDisconnectedThisSession":true,)"
            R"("latestClientVersion":{"version":"0.4.0","downloadUrl":"https://example.invalid/x"},)"
            R"("publishedServices":[{"serverId":"s2","serverName":"Osaka",)"
            R"("publisherDeviceName":"nas","publisherVekIp":"10.26.0.7","serviceId":"svc",)"
            R"("serviceName":"Files","description":"","accessMode":"http","endpoints":[],)"
            R"("updatedAt":-5}],"serviceCatalogError":"boom","serviceCatalogUpdatedAt":42})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SnapshotJson, ConnectingStatusIsWrittenInSmallLetters) {
  AppRuntimeStateSnapshot s;
  s.lyr_connected_status = LyrConnectedStatus::connecting;
  EXPECT_EQ(Json(s)["lyrConnectedStatus"], "connecting");
}

}  // namespace
}  // namespace vek
