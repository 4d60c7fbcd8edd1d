/*
 * Exercises the shared state of the app, which announces each real change by emitting its whole
 * snapshot as one event. The fixture attaches a recording emitter first, then the tests change the
 * state through setters, connect, disconnect and syncs from a status record, and compare the
 * snapshot with the number and content of events. Setting an equal value must stay silent, so the
 * event counts matter as much as the fields. The later tests cover copies that share one state, an
 * emitter that throws, and changes racing on several threads.
 */
#include "runtime_state/app_runtime_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/testing/recording_emitter.hpp"
#include "tests/support/log_capture.hpp"
#include "types/json_write.hpp"

namespace vek {
namespace {

using testing::RecordingEmitter;

constexpr const char* kEvent = "app-runtime-state-updated";

// Builds a status record with its last field left empty. The ip comes before the peers here but
// after them in the record itself.
LyrInfoResponse record_of(bool success, std::optional<std::string> status,
                          std::optional<std::string> ip = std::nullopt,
                          std::vector<PeerDeviceResponse> peers = {}) {
  return LyrInfoResponse{success, std::move(status), std::move(peers), std::move(ip), std::nullopt};
}

// Attaches the emitter before any test code runs, so no change is missed. Attaching publishes
// nothing by itself, and the counts start at zero.
class AppRuntimeStateTest : public ::testing::Test {
 protected:
  AppRuntimeStateTest() { state.set_app_handle(emitter); }
  std::size_t events() const { return emitter->count(kEvent); }
  // Needs at least one recorded event, since it takes the back of the list.
  Json last_event() const { return emitter->payloads(kEvent).back(); }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  AppRuntimeState state;
};

// A named change that is applied twice to the same state; the name ends up in the test's name.
struct RepeatCase {
  const char* name;
  std::function<void(AppRuntimeState&)> mutate;
};

class SameValueTwice : public AppRuntimeStateTest,
                       public ::testing::WithParamInterface<RepeatCase> {};

// The first call must publish and the second must not, because the value is already there.
TEST_P(SameValueTwice, PublishesOnce) {
  GetParam().mutate(state);
  GetParam().mutate(state);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(last_event(), Json(state.snapshot())) << "the event carries the whole snapshot";
}

// Each row has to change a fresh state on its first call, so the flags are set to true and not to
// their initial false. In the last row the list is empty as on a fresh state, and only the time 7
// makes the first call a change.
INSTANTIATE_TEST_SUITE_P(
    Table, SameValueTwice,
    ::testing::Values(
        RepeatCase{"device_name", [](AppRuntimeState& s) { s.set_device_name("desk"); }},
        RepeatCase{"servers",
                   [](AppRuntimeState& s) {
                     s.set_servers({{"1", "a", "t"}, {"2", "b", {}}});
                   }},
        RepeatCase{"connected_server_name",
                   [](AppRuntimeState& s) { s.set_connected_server_name("Tokyo"); }},
        RepeatCase{"latest_version",
                   [](AppRuntimeState& s) {
                     s.set_latest_client_version(LatestClientVersion{"1.0.0", "u"});
                   }},
        RepeatCase{"manual_disconnect", [](AppRuntimeState& s) { s.set_manual_disconnect(true); }},
        RepeatCase{"tried_auto_connect",
                   [](AppRuntimeState& s) { s.set_has_tried_auto_connect_on_startup(true); }},
        RepeatCase{"catalog_failure",
                   [](AppRuntimeState& s) { s.set_service_catalog_failure("down"); }},
        RepeatCase{"catalog_same_time", [](AppRuntimeState& s) { s.set_service_catalog({}, 7); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The id and name are equal, so the second event can come only from the time of the last update
// being part of the comparison.
TEST_F(AppRuntimeStateTest, AServerListDifferingOnlyInLastUpdatedCountsAsChanged) {
  state.set_servers({{"1", "a", std::nullopt}});
  state.set_servers({{"1", "a", "2026"}});
  EXPECT_EQ(events(), 2u);
  EXPECT_EQ(last_event()["servers"][0]["last_updated"], "2026");
}

TEST_F(AppRuntimeStateTest, ConnectWithoutIpStoresNullAndTheNextSyncFillsItIn) {
  // Brackets the call with two clock readings, since the exact time of the connection cannot be
  // known.
  const auto before = now_unix_millis();
  state.apply_connect("s1", "Tokyo", std::nullopt);
  const auto after = now_unix_millis();
  auto s = state.snapshot();
  EXPECT_TRUE(s.is_connected);
  ASSERT_TRUE(s.connected_time);
  EXPECT_GE(*s.connected_time, before);
  EXPECT_LE(*s.connected_time, after);
  EXPECT_EQ(s.connected_server_id, "s1");
  EXPECT_EQ(s.connected_server_name, "Tokyo");
  EXPECT_EQ(s.connected_ip, std::nullopt);
  EXPECT_EQ(s.lyr_connected_status, LyrConnectedStatus::connected);
  EXPECT_TRUE(last_event()["connectedIp"].is_null());

  // The missing ip is filled in from the record, which is a change and gives the second event. The
  // connection time was already set and is not stamped again.
  state.sync_from_lyr_state(record_of(true, "connected", "10.26.0.5"));
  EXPECT_EQ(state.snapshot().connected_ip, "10.26.0.5");
  EXPECT_EQ(state.snapshot().connected_time, s.connected_time) << "an existing time stays";
  EXPECT_EQ(events(), 2u);
}

TEST_F(AppRuntimeStateTest, ConnectingSyncKeepsConnectionAndIpButShowsConnecting) {
  state.apply_connect("s1", "Tokyo", "10.26.0.5");
  // The record carries no ip, and the stored one must survive that. Only the displayed status
  // moves back to connecting.
  state.sync_from_lyr_state(record_of(true, "connecting"));
  auto s = state.snapshot();
  EXPECT_TRUE(s.is_connected);
  EXPECT_EQ(s.connected_ip, "10.26.0.5");
  EXPECT_EQ(s.lyr_connected_status, LyrConnectedStatus::connecting);
  EXPECT_EQ(s.connected_server_id, "s1");
}

// Connecting alone does not make a connection: the ip and status are taken over, but the flag and
// the time stay unset until a record says connected.
TEST_F(AppRuntimeStateTest, ConnectingSyncOnAFreshStateLeavesItDisconnected) {
  state.sync_from_lyr_state(record_of(true, "connecting", "10.26.0.5"));
  auto s = state.snapshot();
  EXPECT_FALSE(s.is_connected);
  EXPECT_EQ(s.connected_time, std::nullopt);
  EXPECT_EQ(s.connected_ip, "10.26.0.5");
  EXPECT_EQ(s.lyr_connected_status, LyrConnectedStatus::connecting);
}

TEST_F(AppRuntimeStateTest, ConnectedSyncSetsTheTimeOnlyWhenThereIsNone) {
  const auto before = now_unix_millis();
  state.sync_from_lyr_state(record_of(true, "connected", "10.26.0.5"));
  auto s = state.snapshot();
  EXPECT_TRUE(s.is_connected);
  ASSERT_TRUE(s.connected_time);
  EXPECT_GE(*s.connected_time, before);
  EXPECT_EQ(s.connected_server_id, std::nullopt) << "sync never sets the server";
  // Lets the millisecond clock move on, so a time wrongly stamped again by the second sync would
  // differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  state.sync_from_lyr_state(record_of(true, "connected", "10.26.0.5"));
  EXPECT_EQ(state.snapshot().connected_time, s.connected_time);
  EXPECT_EQ(events(), 1u);
}

// The connect gives event one and the first list of peers event two. The same list again gives
// none, and a latency going from 12 to 13 in one peer gives event three.
TEST_F(AppRuntimeStateTest, PeersFollowTheRecordAndPublishOnlyWhenTheyChange) {
  state.apply_connect("s1", "Tokyo", "10.26.0.5");
  const std::vector<PeerDeviceResponse> peers = {{"a", "10.26.0.6", "12"},
                                                 {"b", "10.26.0.7", "检测中"}};
  state.sync_from_lyr_state(record_of(true, "connected", "10.26.0.5", peers));
  state.sync_from_lyr_state(record_of(true, "connected", "10.26.0.5", peers));
  EXPECT_EQ(events(), 2u);
  EXPECT_EQ(last_event()["lyrDevices"],
            Json::parse(R"([{"name":"a","ip":"10.26.0.6","latency":"12"},)"
                        R"({"name":"b","ip":"10.26.0.7","latency":"检测中"}])"));
  state.sync_from_lyr_state(
      record_of(true, "connected", "10.26.0.5", {{"a", "10.26.0.6", "13"}, peers[1]}));
  EXPECT_EQ(events(), 3u);
}

// A record that must end the connection, with a name for its row.
struct DisconnectingSync {
  const char* name;
  LyrInfoResponse record;
};

class SyncThatDisconnects : public AppRuntimeStateTest,
                            public ::testing::WithParamInterface<DisconnectingSync> {};

// Takes a second state through the same steps but ends it with apply_disconnect, then compares
// whole snapshots. The connection times of the two could differ, but both paths clear them. The
// device name and the manual flag are not part of a connection and must survive.
TEST_P(SyncThatDisconnects, ClearsTheConnectionAndCatalogLikeADisconnect) {
  state.set_device_name("desk");
  state.set_manual_disconnect(true);
  state.apply_connect("s1", "Tokyo", "10.26.0.5");
  state.set_service_catalog({PublishedServiceCatalogItem{}}, 5);
  state.sync_from_lyr_state(GetParam().record);

  AppRuntimeState reference;
  reference.set_device_name("desk");
  reference.set_manual_disconnect(true);
  reference.apply_connect("s1", "Tokyo", "10.26.0.5");
  reference.set_service_catalog({PublishedServiceCatalogItem{}}, 5);
  reference.apply_disconnect();

  EXPECT_EQ(state.snapshot(), reference.snapshot());
  EXPECT_EQ(state.snapshot().device_name, "desk");
  EXPECT_TRUE(state.snapshot().is_manual_disconnect);
  EXPECT_FALSE(state.snapshot().is_connected);
  EXPECT_TRUE(state.snapshot().published_services.empty());
}

// Anything but a successful record with exactly "connected" or "connecting" disconnects: the
// status is compared with its case, a missing one counts as disconnected, and success being false
// outweighs the text. An ip in such a record is not stored, or the snapshot would differ from the
// reference.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncThatDisconnects,
    ::testing::Values(DisconnectingSync{"disconnected",
                                        record_of(false, "disconnected", "10.0.0.1")},
                      DisconnectingSync{"success_disconnected", record_of(true, "disconnected")},
                      DisconnectingSync{"no_status", record_of(true, std::nullopt, "10.26.0.5")},
                      DisconnectingSync{"capital_connected", record_of(true, "Connected")},
                      DisconnectingSync{"capital_connecting", record_of(true, "CONNECTING")},
                      DisconnectingSync{"failure_saying_connected", record_of(false, "connected")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A fresh state already equals a disconnected one, so neither call changes anything.
TEST_F(AppRuntimeStateTest, DisconnectOnAClearedStatePublishesNothing) {
  state.apply_disconnect();
  state.sync_from_lyr_state(record_of(false, "disconnected"));
  EXPECT_EQ(events(), 0u);
}

// The plain flag follows the caller, but the one for this session stays true once it has been set.
// The second call still changes the plain flag and so publishes again.
TEST_F(AppRuntimeStateTest, ManualDisconnectOfThisSessionNeverFalls) {
  state.set_manual_disconnect(true);
  state.set_manual_disconnect(false);
  auto s = state.snapshot();
  EXPECT_FALSE(s.is_manual_disconnect);
  EXPECT_TRUE(s.has_manually_disconnected_this_session);
  EXPECT_EQ(events(), 2u);
}

TEST_F(AppRuntimeStateTest, ClearingTheLatestVersionPublishesNull) {
  state.set_latest_client_version(std::nullopt);
  // Clearing a version that was never set is no change.
  EXPECT_EQ(events(), 0u);
  state.set_latest_client_version(LatestClientVersion{"1.0.0", "u"});
  // The version number is the same and only the second field differs, which still counts as a
  // change.
  state.set_latest_client_version(LatestClientVersion{"1.0.0", "v"});
  state.set_latest_client_version(std::nullopt);
  EXPECT_EQ(events(), 3u);
  EXPECT_TRUE(last_event()["latestClientVersion"].is_null());
}

// A catalog and a failure replace each other: a new list clears the error, and a failure empties
// the list and drops its time. The five events are failure, list, same list with a newer time,
// second failure, and clear.
TEST_F(AppRuntimeStateTest, CatalogFieldsFollowRefreshFailureAndClear) {
  PublishedServiceCatalogItem item;
  item.service_id = "svc";
  state.set_service_catalog_failure("down");
  state.set_service_catalog({item}, 10);
  auto s = state.snapshot();
  EXPECT_EQ(s.service_catalog_error, std::nullopt);
  EXPECT_EQ(s.service_catalog_updated_at, 10);
  ASSERT_EQ(s.published_services.size(), 1u);
  state.set_service_catalog({item}, 11);  // same list, newer time
  EXPECT_EQ(events(), 3u);
  state.set_service_catalog_failure("down again");
  s = state.snapshot();
  EXPECT_TRUE(s.published_services.empty());
  EXPECT_EQ(s.service_catalog_error, "down again");
  EXPECT_EQ(s.service_catalog_updated_at, std::nullopt);
  state.clear_service_catalog();
  EXPECT_EQ(state.snapshot().service_catalog_error, std::nullopt);
  EXPECT_EQ(events(), 5u);
}

// A copy is another handle on the same state, so a name set through one shows up in the snapshot
// of the other. The change made before the emitter was attached is kept but not sent afterwards.
TEST(AppRuntimeState, ChangesBeforeTheHandleAreKeptButNotAnnounced) {
  AppRuntimeState state;
  AppRuntimeState copy = state;
  copy.set_device_name("desk");
  auto emitter = std::make_shared<RecordingEmitter>();
  state.set_app_handle(emitter);
  EXPECT_EQ(state.snapshot().device_name, "desk");
  EXPECT_EQ(emitter->events().size(), 0u);
  // The emitter was attached through the original, yet a change through the copy reaches it.
  copy.set_device_name("desk 2");
  EXPECT_EQ(emitter->count(kEvent), 1u) << "copies share the handle slot";
}

// Stands for a receiver that has gone away: each emit throws.
struct ThrowingEmitter : EventEmitter {
  void emit(std::string_view, nlohmann::ordered_json) override {
    throw std::runtime_error("web view gone");
  }
};

TEST(AppRuntimeState, AFailedEmitIsLoggedAtDebugAndTheChangeStays) {
  lyr::test::LogCapture logs;
  // The message is written at debug level and would be filtered out at Info. The level is global,
  // so it is put back below for the tests that follow.
  lyr::log::set_level(lyr::log::Level::Debug);
  AppRuntimeState state;
  state.set_app_handle(std::make_shared<ThrowingEmitter>());
  state.set_device_name("desk");
  lyr::log::set_level(lyr::log::Level::Info);
  // The failed emit must neither undo the change nor reach the caller of the setter.
  EXPECT_EQ(state.snapshot().device_name, "desk");
  EXPECT_TRUE(logs.contains(
      "debug vek_desk_client_lib::runtime_state: failed to emit app runtime state update: web "
      "view gone"));
}

// Each thread uses its own range of names, 0 to 199, 1000 to 1199 and so on, so all 800 values
// differ. If a snapshot could be taken by one thread and emitted after a newer one from another,
// the last event would not match the final state.
TEST_F(AppRuntimeStateTest, RacingChangesNeverLeaveAnOlderSnapshotAsTheLastEvent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) state.set_device_name(std::to_string(t * 1000 + i));
    });
  }
  // All changes must be over before the last event and the snapshot can be compared.
  for (auto& th : threads) th.join();
  EXPECT_EQ(last_event(), Json(state.snapshot()));
}

}  // namespace
}  // namespace vek
