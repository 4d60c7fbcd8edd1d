// connect_to_server through its command entry against the fake config server and the real
// engine with the fake relay server. Run inside a client namespace by connect_e2e.py, which
// passes the servers through the environment (VEK_E2E_CONFIG_URL, VEK_E2E_CONFIG_DIR,
// SSL_CERT_FILE, VEK_E2E_RELAY_IP, VEK_E2E_RELAY_PORT, VEK_E2E_TOKEN, VEK_E2E_WORK_DIR);
// without them every case is skipped.
#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_workflow/server_config.hpp"
#include "commands/connect_to_server.hpp"
#include "lyr_manager/lyr_manager.hpp"
#include "machine_code/machine_code_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime_state/app_runtime_state.hpp"
#include "service_catalog/session_store.hpp"
#include "settings/settings_store.hpp"
#include "tests/support/engine_threads.hpp"
#include "tests/support/program_runner.hpp"

namespace vek {
namespace {

using nlohmann::json;

// Unset and empty read the same, so the fixture's skip test needs a single check.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Also searched for in client.log after the last case, so the text must be one that would not turn
// up there by itself.
const std::string kPassword = "e2e-net-password";

// std::stoi throws on an empty port, so this may run only after SetUp has passed its skip.
json server(const std::string& id, const std::string& name, const std::string& last_updated) {
  return {{"server_id", id},
          {"server_name", name},
          {"server_ip", env("VEK_E2E_RELAY_IP")},
          {"server_port", std::stoi(env("VEK_E2E_RELAY_PORT"))},
          {"token", env("VEK_E2E_TOKEN")},
          {"password", kPassword},
          {"last_updated", last_updated}};
}

class ConnectE2e : public ::testing::Test {
 protected:
  // The suite hooks run even when each case skips, so they repeat the environment check that SetUp
  // makes.
  static void SetUpTestSuite() {
    if (env("VEK_E2E_CONFIG_URL").empty()) return;
    // Everything the client logs goes to client.log, as in the program.
    log_path_ = std::filesystem::path(env("VEK_E2E_WORK_DIR")) / "client.log";
    // The true truncates the file, so lines of an earlier run cannot sway the search in
    // TearDownTestSuite.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path_.string(), true);
    lyr::log::set_sinks({sink});
    lyr::log::set_level(lyr::log::Level::Trace);
  }
  static void TearDownTestSuite() {
    if (env("VEK_E2E_CONFIG_URL").empty()) return;
    // The file sink writes through a buffer, so the sinks are reset before the log is read.
    lyr::log::reset_sinks();
    // No case left a token, password or machine code in the log.
    const std::string log = lyr::test::read_text(log_path_);
    // Shows that the log was really filled; an empty one would pass the search for secrets below
    // without proving anything.
    EXPECT_NE(log.find("vek_desk_client_lib::client_workflow"), std::string::npos);
    auto code = MachineCodeService().get_or_generate();
    for (const std::string& secret : {env("VEK_E2E_TOKEN"), kPassword, *code}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "client.log holds a secret";
    }
  }

  void SetUp() override {
    if (env("VEK_E2E_CONFIG_URL").empty()) GTEST_SKIP() << "run by connect_e2e.py";
    manager_.set_runtime_state(runtime_state_);
    auto opened = SettingsStore::open(settings_dir_.path() / "settings.json");
    ASSERT_TRUE(opened.ok());
    settings_.emplace(std::move(*opened));
    // Near the end of a key window, unless a case moves it.
    state_ = {{"server_time", 5900000 * client_workflow::key_window_ms() - 2},
              {"servers",
               {server("srv-1", "东京 1", "2025-01-01"), server("srv-2", "东京 1", "2025-06-01")}}};
    write_state();
    // Clears what earlier cases asked for, so that requests() lists this case's calls alone.
    std::filesystem::remove(config_dir() / "requests.jsonl");
  }
  void TearDown() override {
    // Runs after a skipped SetUp too, hence the check. The result is dropped because a case may
    // have left no engine to stop.
    if (!env("VEK_E2E_CONFIG_URL").empty()) (void)manager_.kill_all();
  }

  std::filesystem::path config_dir() const { return env("VEK_E2E_CONFIG_DIR"); }
  void write_state() {
    // Written aside and renamed, so the config server cannot read half a state. The temporary
    // stream closes at the end of its statement, before the rename.
    const auto tmp = config_dir() / "state.json.tmp";
    std::ofstream(tmp) << state_.dump();
    std::filesystem::rename(tmp, config_dir() / "state.json");
  }
  // Gives "METHOD path" in the order logged; a file that does not exist gives an empty list.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(config_dir() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const auto r = json::parse(line);
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }
  lyr::Result<ConnectServerResponse> connect(std::string id, std::optional<std::string> name) {
    return connect_to_server(manager_, codes_, client_, runtime_state_, sessions_, *settings_,
                             ConnectServerRequest{std::move(id), std::move(name), "e2e-desk"});
  }

  // Static because the suite hooks, which are static themselves, set and read it.
  static inline std::filesystem::path log_path_;
  Runtime runtime_;
  AppRuntimeState runtime_state_;
  // Built from runtime_, which therefore has to be declared above it and is destroyed after it.
  LyrManager manager_{runtime_};
  MachineCodeService codes_;
  ConfigServerClient client_{env("VEK_E2E_CONFIG_URL")};
  ConnectedServerSessionStore sessions_;
  lyr::test::TempDir settings_dir_;
  // Empty until SetUp has opened the store, since opening can fail; connect() dereferences it
  // without a check.
  std::optional<SettingsStore> settings_;
  json state_;
};

TEST_F(ConnectE2e, ByIdThenAgainStoppingThePrevious) {
  auto first = connect("srv-1", std::nullopt);
  // Failure has two levels: an error in place of a response, and a response whose success is false
  // with its own error text. Both are ruled out before the fields are read.
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->success) << first->error.value_or("");
  EXPECT_FALSE(first->previous_connection_stopped);
  EXPECT_EQ(first->server_id, "srv-1");
  ASSERT_TRUE(first->ip);
  EXPECT_TRUE(first->ip->starts_with("172.23.0.")) << *first->ip;
  // The exact list also shows that a working id causes no load of "/configs".
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /time", "GET /config/srv-1"}));
  EXPECT_EQ(manager_.get_info().status, "connected");
  EXPECT_EQ(runtime_state_.snapshot().connected_server_id, "srv-1");
  ASSERT_TRUE(sessions_.get());
  EXPECT_EQ(sessions_.get()->server_api_port, 18080);

  // Read back from disk and not from the store, to show that the choice was saved.
  const json file = json::parse(lyr::test::read_text(settings_->path()));
  EXPECT_EQ(file["lastConnectedServerId"], "srv-1");
  EXPECT_EQ(file["lastConnectedServerName"], "东京 1");

  // Nothing disconnects in between, so the command itself has to stop the srv-1 connection and
  // report it.
  auto second = connect("srv-2", std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->success) << second->error.value_or("");
  EXPECT_TRUE(second->previous_connection_stopped);
  EXPECT_EQ(json::parse(lyr::test::read_text(settings_->path()))["lastConnectedServerId"], "srv-2");
}

TEST_F(ConnectE2e, ByNameAfterTheIdFails) {
  // The unknown id forces the lookup by name, which has to match despite the spaces around it.
  auto response = connect("srv-gone", "  东京 1 ");
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  ASSERT_TRUE(response->success) << response->error.value_or("");
  // Both servers carry this name; srv-2 is expected because its last_updated, 2025-06-01, is the
  // later one.
  EXPECT_EQ(response->server_id, "srv-2");
  // One server time serves both loads.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /time", "GET /config/srv-gone",
                                                  "GET /configs", "GET /config/srv-2"}));
  EXPECT_EQ(json::parse(lyr::test::read_text(settings_->path()))["lastConnectedServerId"], "srv-2");
}

TEST_F(ConnectE2e, FailuresBeforeTheEngineIsTouched) {
  // Connects first, so that the checks at the end have a running engine that a failure could have
  // disturbed.
  ASSERT_TRUE(connect("srv-1", std::nullopt)->success);
  const auto failure = [&](std::string id, std::optional<std::string> name) {
    // Emptied before each attempt, so requests() afterwards shows the latest one alone.
    std::filesystem::remove(config_dir() / "requests.jsonl");
    auto response = connect(std::move(id), std::move(name));
    // An unexpected success becomes a text of its own, which then shows up as a mismatch in the
    // comparison.
    return response.ok() ? std::string("no failure") : response.error().message();
  };
  EXPECT_EQ(failure("srv-gone", std::nullopt), "failed to parse config server response");
  EXPECT_EQ(failure("srv-gone", "大阪"),
            "failed to resolve current node by name after id lookup failed: 大阪");

  state_["replies"] = {{"GET /config/srv-2", {{"status", 503}, {"json", {{"message", "维护中"}}}}}};
  write_state();
  // The id fails, the name leads to srv-2, and its config meets the 503 set above. The message
  // names both steps but does not carry the server's own text.
  EXPECT_EQ(failure("srv-gone", "东京 1"),
            "failed to load config for current node 东京 1 (srv-2) after old id failed: failed to "
            "parse config server response");
  // Changes the state in memory only; the server sees it with the next write_state().
  state_.erase("replies");

  // The key window turns between "/time" and "/config/{id}".
  state_["encrypt_time"] = state_["server_time"].get<std::int64_t>() + 2;
  // SetUp puts server_time 2 below a multiple of the key window, so adding 2 gives the first value
  // of the next one. The payload is then encrypted for a window other than the one "/time"
  // reported.
  write_state();
  EXPECT_EQ(failure("srv-1", std::nullopt), "failed to decrypt config payload");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /time", "GET /config/srv-1"}));
  state_.erase("encrypt_time");

  state_["encrypt_machine_code"] = std::string(64, 'a');
  write_state();
  // A payload made for another machine code gives the same message as one from another key window,
  // so the text does not tell the two apart.
  EXPECT_EQ(failure("srv-1", std::nullopt), "failed to decrypt config payload");

  // None of these stopped the running engine.
  EXPECT_EQ(manager_.get_info().status, "connected");
  EXPECT_EQ(runtime_state_.snapshot().connected_server_id, "srv-1");
}

}  // namespace
}  // namespace vek
