// The connect workflow's order and bookkeeping, with the real config client, fake config server,
// settings store and machine-code service, and a scripted engine manager. The real engine is in
// the end-to-end scenario (tests/e2e/connect_e2e.py).
#include "commands/connect_to_server.hpp"

#include <gtest/gtest.h>

#include "machine_code/machine_code_service.hpp"
#include "runtime_state/app_runtime_state.hpp"
#include "service_catalog/session_store.hpp"
#include "settings/settings_store.hpp"
#include "tests/src/config_server/fake_config_server.hpp"
#include "tests/support/log_capture.hpp"

namespace vek {
namespace {

using nlohmann::json;
const std::string kCode = "9b" + std::string(62, '4');

// Takes the engine manager's place in connect_to_server. It returns prepared answers and notes
// each call by name, so a test can check the order of the steps and the values passed without
// starting an engine.
struct ScriptedManager {
  std::string status = "disconnected";
  // By default the stop succeeds but found nothing to stop, and the start succeeds with an
  // address. A test overrides just the part it is about.
  KillAllLyrResponse kill_answer{true, false, std::nullopt};
  StartLyrResponse start_answer{true, "172.23.0.2", std::nullopt};
  std::vector<std::string> calls;
  std::optional<StartLyrRequest> started;
  std::string machine_code;
  std::string server_name;

  LyrInfoResponse get_info() {
    calls.push_back("get_info");
    // Any status other than "disconnected" counts as running, which includes "connecting".
    return LyrInfoResponse{status != "disconnected", status, {}, std::nullopt, std::nullopt};
  }
  KillAllLyrResponse kill_all() {
    calls.push_back("kill_all");
    return kill_answer;
  }
  StartLyrResponse start(StartLyrRequest request, std::string code) {
    calls.push_back("start");
    // Stays empty until start has been called.
    started = std::move(request);
    machine_code = std::move(code);
    return start_answer;
  }
  void set_connected_server_name(std::string name) {
    calls.push_back("set_connected_server_name");
    server_name = std::move(name);
  }
};

class ConnectToServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.running());
    fake_.set_state({{"server_time", 1765000000000LL},
                     {"servers",
                      {{{"server_id", "tk-2"},
                        {"server_name", "东京"},
                        {"server_ip", "198.18.0.1"},
                        {"server_port", 29872},
                        {"server_api_port", 18443},
                        {"token", "net-token-x"},
                        {"password", "net-pass-y"},
                        {"last_updated", "2025-01-01"}}}}});
    // The store comes out of a result that may be an error, so settings_ is an optional filled
    // here and not a plain member. The fatal check above the emplace ends SetUp before a failed
    // result could be read.
    auto opened = SettingsStore::open(dir_.path() / "app" / "settings.json");
    ASSERT_TRUE(opened.ok());
    settings_.emplace(std::move(*opened));
  }
  // Passes the fixture's own parts. Tests that need another client or machine-code service call
  // connect_to_server directly.
  lyr::Result<ConnectServerResponse> connect(ConnectServerRequest request) {
    return connect_to_server(manager_, codes_, client_, runtime_, sessions_, *settings_, request);
  }

  test::FakeConfigServer fake_;
  lyr::test::TempDir dir_;
  // Needs fake_ to be built already, so the order of these members matters.
  ConfigServerClient client_{fake_.url()};
  MachineCodeService codes_{[] { return lyr::Result<std::string>(kCode); }};
  ScriptedManager manager_;
  AppRuntimeState runtime_;
  ConnectedServerSessionStore sessions_;
  std::optional<SettingsStore> settings_;
};

TEST_F(ConnectToServerTest, ByNameAfterTheIdIsGoneThenEverythingRecorded) {
  // At the lowest level the detailed lines are captured too, which gives the search for secrets at
  // the end its worth. The level is set back right after the call, before an assertion could leave
  // the test early.
  lyr::log::set_level(lyr::log::Level::Trace);
  lyr::test::LogCapture logs;
  // "tk-1" isn't on the server, so the workflow falls back to the trimmed name and ends at "tk-2".
  // The response and the stored data carry the new id, not the requested one.
  auto response = connect({"tk-1", " 东京 ", "desk-7"});
  lyr::log::set_level(lyr::log::Level::Info);
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(*response,
            (ConnectServerResponse{true, false, "tk-2", "东京", "172.23.0.2", std::nullopt}));
  EXPECT_EQ(fake_.request_paths(), (std::vector<std::string>{"GET /time", "GET /config/tk-1",
                                                             "GET /configs", "GET /config/tk-2"}));
  // The previous engine is stopped before the new one starts, and the server name is set after the
  // start has succeeded.
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"get_info", "kill_all", "start",
                                                      "set_connected_server_name"}));
  // The device name comes from the request, whereas the token, address, port and password come
  // from the decrypted config.
  EXPECT_EQ(*manager_.started,
            (StartLyrRequest{"net-token-x", "desk-7", "198.18.0.1", 29872, "net-pass-y"}));
  EXPECT_EQ(manager_.machine_code, kCode);
  EXPECT_EQ(manager_.server_name, "东京");
  // The session keeps the API port 18443, while the engine was started with the server port 29872.
  EXPECT_EQ(sessions_.get(), (ConnectedServerSession{"tk-2", "东京", "198.18.0.1", 18443,
                                                     "net-token-x", "net-pass-y"}));
  const auto state = runtime_.snapshot();
  EXPECT_TRUE(state.is_connected);
  EXPECT_EQ(state.connected_server_id, "tk-2");
  EXPECT_EQ(state.connected_server_name, "东京");
  EXPECT_EQ(state.connected_ip, "172.23.0.2");
  EXPECT_EQ(settings_->get("lastConnectedServerId"), json("tk-2"));
  EXPECT_EQ(settings_->get("lastConnectedServerName"), json("东京"));
  // Reads the file back from disk, because the store's own values could be right without having
  // been saved.
  const std::string file = lyr::test::read_text(settings_->path());
  EXPECT_NE(file.find("\"lastConnectedServerId\": \"tk-2\""), std::string::npos) << file;
  for (const auto& line : logs.lines()) {
    for (const std::string& secret :
         {std::string("net-token-x"), std::string("net-pass-y"), kCode}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(ConnectToServerTest, AFailedStartAfterARunningEngine) {
  struct Case {
    std::string status;
    KillAllLyrResponse kill;
    bool previous_stopped;
    bool shown_connected_after;  // the runtime state keeps the old connection
  };
  // The runtime state follows what really happened to the old engine. If it was stopped, the old
  // connection is cleared; if nothing was stopped or the stop failed, the state goes on showing
  // it. In the second row "connecting" behaves like "connected". In the last row the failed stop
  // doesn't end the workflow: start is still tried, and the response carries the start's error
  // rather than the stop's.
  const Case cases[] = {
      {"connected", {true, true, std::nullopt}, true, false},
      {"connecting", {true, true, std::nullopt}, true, false},
      {"disconnected", {true, false, std::nullopt}, false, true},
      {"connected", {false, false, "failed to stop embedded LYR"}, false, true},
  };
  for (const auto& c : cases) {
    // Each round starts from a fresh manager and an old connection in both the runtime state and
    // the session store, so nothing carries over from the previous case.
    manager_ = ScriptedManager{};
    manager_.status = c.status;
    manager_.kill_answer = c.kill;
    manager_.start_answer = {false, std::nullopt, "内核连接服务器超时"};
    runtime_.apply_connect("old", "old", "172.23.0.9");
    sessions_.set(ConnectedServerSession{"old", "old", "ip", 1, "t", "p"});
    lyr::test::LogCapture logs;
    auto response = connect({"tk-2", std::nullopt, "desk"});
    ASSERT_TRUE(response.ok()) << c.status;
    EXPECT_EQ(*response, (ConnectServerResponse{false, c.previous_stopped, "tk-2", "东京",
                                                std::nullopt, "内核连接服务器超时"}))
        << c.status;
    // The session is dropped in each case, even where the runtime state still shows the old
    // connection.
    EXPECT_FALSE(sessions_.get().has_value());
    EXPECT_EQ(runtime_.snapshot().is_connected, c.shown_connected_after) << c.status;
    // A failed stop leaves its trace as a log line, and the other cases must not log it.
    EXPECT_EQ(logs.contains("failed to fully cleanup previous LYR session before connect: "
                            "failed to stop embedded LYR"),
              !c.kill.success);
    // The ids are saved after a successful start, so a failed one leaves no last server behind.
    EXPECT_FALSE(settings_->get("lastConnectedServerId").has_value());
  }
}

TEST_F(ConnectToServerTest, NothingChangesBeforeTheSettingsAreKnown) {
  manager_.status = "connected";
  // A blank name can't be used for the fallback, so the error of the id lookup comes back as it
  // is.
  auto no_name = connect({"gone", "  ", "desk"});
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().message(), "failed to parse config server response");
  auto no_match = connect({"gone", "大阪", "desk"});
  ASSERT_FALSE(no_match.ok());
  EXPECT_EQ(no_match.error().message(),
            "failed to resolve current node by name after id lookup failed: 大阪");

  // Here the very first request fails, which shows that /time is asked before any config.
  const ConfigServerClient unreachable("https://127.0.0.1:1");
  auto down = connect_to_server(manager_, codes_, unreachable, runtime_, sessions_, *settings_,
                                ConnectServerRequest{"tk-2", std::nullopt, "desk"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "request to config server failed: /time");

  const MachineCodeService broken(
      [] { return lyr::Result<std::string>(lyr::Error("machine information is empty")); });
  auto no_code = connect_to_server(manager_, broken, client_, runtime_, sessions_, *settings_,
                                   ConnectServerRequest{"tk-2", std::nullopt, "desk"});
  EXPECT_EQ(no_code.error().message(), "machine information is empty");

  // There were four attempts, and each asked for the status once. None reached kill_all, so a
  // lookup that fails can't cut a connection that works. The missing machine code also fails after
  // get_info.
  EXPECT_EQ(manager_.calls, std::vector<std::string>(4, "get_info"));  // never stopped
  EXPECT_FALSE(runtime_.snapshot().is_connected);
}

TEST_F(ConnectToServerTest, AnUnwritableSettingsFileOnlyWarns) {
  // The settings folder would have to be made below a regular file.
  ASSERT_TRUE(lyr::test::write_file(dir_.path() / "blocker", std::string_view("x")));
  // Opening succeeds although the folder can't exist; the trouble shows when a value is saved.
  auto opened = SettingsStore::open(dir_.path() / "blocker" / "settings.json");
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  settings_.emplace(std::move(*opened));
  lyr::test::LogCapture logs;
  auto response = connect({"tk-2", std::nullopt, "desk"});
  ASSERT_TRUE(response.ok());
  // The engine is running by the time the settings are written, so failing to save doesn't turn
  // the connection into a failure.
  EXPECT_TRUE(response->success);
  EXPECT_TRUE(
      logs.contains("vek_desk_client_lib::client_workflow: failed to persist last "
                    "connected server id: failed to create settings directory"))
      << ::testing::PrintToString(logs.lines());
  // The id and the name are saved separately. A failure of the first doesn't skip the second, and
  // each gets its own warning.
  EXPECT_TRUE(logs.contains("failed to persist last connected server name: "));
}

}  // namespace
}  // namespace vek
