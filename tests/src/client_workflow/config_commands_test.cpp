#include "commands/config_commands.hpp"

#include <gtest/gtest.h>

#include "machine_code/machine_code_service.hpp"
#include "tests/src/config_server/fake_config_server.hpp"

namespace vek {
namespace {

using nlohmann::json;
// Two characters and 62 more make 64.
const std::string kCode = "0c" + std::string(62, 'e');

// Records what the commands hand to the runtime state.
struct RecordingRuntime {
  // Each call is appended, not overwritten, so the sizes show how often a command stored
  // something, even when it stored the same value again.
  std::vector<std::vector<ServerSummary>> servers;
  std::vector<std::string> device_names;
  std::vector<std::optional<LatestClientVersion>> versions;
  void set_servers(std::vector<ServerSummary> s) { servers.push_back(std::move(s)); }
  void set_device_name(std::string n) { device_names.push_back(std::move(n)); }
  void set_latest_client_version(std::optional<LatestClientVersion> v) { versions.push_back(v); }
};

// The members depend on their order: fake_ must be constructed before client_, whose initialiser
// asks it for its URL.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a server.
    ASSERT_TRUE(fake_.running());
    fake_.set_state(
        {{"server_time", 1765000000000LL},
         {"servers",
          {{{"server_id", "s1"},
            {"server_name", "A"},
            {"server_ip", "198.18.0.1"},
            {"server_port", 1},
            {"token", "t"},
            {"password", "p"}}}},
         {"latest_version",
          {{"windows", {{"latest_version", "0.4.0"}, {"download_url", "https://d/w"}}}}}});
  }
  // Fixes the answer to one request, keyed by method and path. It changes a copy of the current
  // state and sets that back, so the servers, versions and bound devices stay as they were.
  void reply(const std::string& request, json fixed) {
    auto state = fake_.state();
    state["replies"][request] = std::move(fixed);
    fake_.set_state(state);
  }

  test::FakeConfigServer fake_;
  ConfigServerClient client_{fake_.url()};
  MachineCodeService codes_{[] { return lyr::Result<std::string>(kCode); }};
  // Fails every time, for the paths where no machine code can be had.
  MachineCodeService broken_codes_{
      [] { return lyr::Result<std::string>(lyr::Error("machine information is empty")); }};
  RecordingRuntime runtime_;
};

TEST_F(ConfigCommandsTest, MachineCodeAndTheRequestsThatCarryIt) {
  EXPECT_EQ(*get_machine_code(codes_), kCode);
  EXPECT_EQ(get_machine_code(broken_codes_).error().message(), "machine information is empty");

  auto time = config_get_server_time(client_, codes_);
  ASSERT_TRUE(time.ok());
  EXPECT_EQ((*time)["data"]["server_time"], 1765000000000LL);
  auto config = config_get_config(client_, codes_, "s1");
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE((*config)["data"]["encrypted_config"].is_string());  // still encrypted
  ASSERT_TRUE(config_get_latest_version(client_, codes_, runtime_, std::nullopt).ok());
  // Covers the three requests made so far, each of which must carry the code.
  for (const auto& request : fake_.requests()) EXPECT_EQ(request["machine_code"], kCode);
  // With no platform given, the request asks for windows.
  EXPECT_EQ(fake_.request_paths(),
            (std::vector<std::string>{"GET /time", "GET /config/s1",
                                      "GET /latest-version?platform=windows"}));
  ASSERT_EQ(runtime_.versions.size(), 1u);
  EXPECT_EQ(runtime_.versions[0], (LatestClientVersion{"0.4.0", "https://d/w"}));

  // Cleared so that the list below holds only later requests. It then shows that the command
  // without a machine code failed before sending anything.
  fake_.clear_requests();
  EXPECT_EQ(config_get_server_time(client_, broken_codes_).error().message(),
            "machine information is empty");
  // The name becomes a single path segment: the slash turns into %2F, the space into %20, and the
  // Chinese character into its three UTF-8 bytes.
  auto have = config_have_device_name(client_, "a/b 中");  // no machine code needed
  ASSERT_TRUE(have.ok());
  EXPECT_EQ(fake_.request_paths(),
            std::vector<std::string>{"GET /have-device-name/a%2Fb%20%E4%B8%AD"});
}

TEST_F(ConfigCommandsTest, DeviceNameFollowsOnlySuccessAnswers) {
  auto unbound = config_get_machine_code_detail(client_, codes_, runtime_);
  ASSERT_TRUE(unbound.ok());
  EXPECT_EQ((*unbound)["code"], 10001);  // answered to the page as it came
  EXPECT_TRUE(runtime_.device_names.empty());

  auto bound = config_bind_machine_code(client_, codes_, runtime_, "desk 1");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(runtime_.device_names, std::vector<std::string>{"desk 1"});
  EXPECT_EQ(fake_.state()["devices"][kCode], "desk 1");

  // The device is bound by now, so the detail query stores the name as well, which accounts for
  // the second "desk 1" in the list.
  ASSERT_TRUE(config_get_machine_code_detail(client_, codes_, runtime_).ok());
  ASSERT_TRUE(config_update_device_name(client_, codes_, runtime_, "desk 2").ok());
  EXPECT_EQ(runtime_.device_names, (std::vector<std::string>{"desk 1", "desk 1", "desk 2"}));

  // 10000.0 is not the success code: the envelope still reaches the page, nothing is stored.
  reply("PUT /update-device-name", {{"body", R"({"code":10000.0,"message":"ok","data":null})"}});
  auto fractional = config_update_device_name(client_, codes_, runtime_, "desk 3");
  ASSERT_TRUE(fractional.ok());
  // Still the three names from before; "desk 3" was not added.
  EXPECT_EQ(runtime_.device_names.size(), 3u);

  // An HTTP error status makes the command fail, and the message from the body is kept with the
  // status appended.
  reply("POST /bind-machine-code", {{"status", 409}, {"json", {{"message", "名称已被占用"}}}});
  EXPECT_EQ(config_bind_machine_code(client_, codes_, runtime_, "x").error().message(),
            "名称已被占用（HTTP 409）");
}

TEST_F(ConfigCommandsTest, ServerListReplacedByAnyListOnly) {
  ASSERT_TRUE(config_get_all_configs(client_, codes_, runtime_).ok());
  ASSERT_EQ(runtime_.servers.size(), 1u);
  EXPECT_EQ(runtime_.servers[0], (std::vector<ServerSummary>{{"s1", "A", std::nullopt}}));

  // An empty array is still a list, so it replaces the stored servers with none.
  reply("GET /configs",
        {{"json", {{"code", 10000}, {"message", ""}, {"data", {{"configs", json::array()}}}}}});
  ASSERT_TRUE(config_get_all_configs(client_, codes_, runtime_).ok());
  EXPECT_EQ(runtime_.servers.back(), std::vector<ServerSummary>{});

  // A null is not a list: the command succeeds, but the count stays at two and the earlier list is
  // kept.
  reply("GET /configs",
        {{"json", {{"code", 10000}, {"message", ""}, {"data", {{"configs", nullptr}}}}}});
  ASSERT_TRUE(config_get_all_configs(client_, codes_, runtime_).ok());
  EXPECT_EQ(runtime_.servers.size(), 2u);
}

TEST_F(ConfigCommandsTest, LatestVersionOfTheAskedPlatform) {
  // The fixture's state has a version for windows only, so this request succeeds without anything
  // to store.
  ASSERT_TRUE(config_get_latest_version(client_, codes_, runtime_, "macos").ok());
  EXPECT_TRUE(runtime_.versions.empty());  // no version for macos: nothing stored
  EXPECT_EQ(fake_.request_paths(), std::vector<std::string>{"GET /latest-version?platform=macos"});
}

}  // namespace
}  // namespace vek
