/*
 * Runs the config commands against a fake config server and watches what they leave in the runtime
 * state. A command gets the machine code where its request needs one, sends the request and hands
 * the server's envelope back to the caller. Some commands also store a piece of a success answer,
 * such as the device name, the server list or the latest version, and a change there emits an
 * update event. The recording emitter counts those events, so a test can tell a stored change from
 * an answer that was merely passed on.
 */
#include "commands/config_commands.hpp"

#include <gtest/gtest.h>

#include "machine_code/machine_code_service.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "runtime_state/app_runtime_state.hpp"
#include "tests/src/config_server/fake_config_server.hpp"

namespace vek {
namespace {

using nlohmann::json;
const std::string kCode = "0c" + std::string(62, 'e');

class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.running());
    // Connects the state to the recorder; updates reads its counts from there.
    runtime_.set_app_handle(events_);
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
  // Starts from the server's current state instead of the one built in SetUp, so devices bound
  // during the test survive when one fixed reply is added.
  void reply(const std::string& request, json fixed) {
    auto state = fake_.state();
    state["replies"][request] = std::move(fixed);
    fake_.set_state(state);
  }

  test::FakeConfigServer fake_;
  ConfigServerClient client_{fake_.url()};
  MachineCodeService codes_{[] { return lyr::Result<std::string>(kCode); }};
  // Stands for a machine whose code can't be read, to show which commands stop at that point.
  MachineCodeService broken_codes_{
      [] { return lyr::Result<std::string>(lyr::Error("machine information is empty")); }};
  AppRuntimeState runtime_;
  std::shared_ptr<testing::RecordingEmitter> events_ =
      std::make_shared<testing::RecordingEmitter>();

  // Counts since the fixture was built and is not reset, so the expected numbers within a test add
  // up: 1 after the first change, 2 after the second.
  std::size_t updates() const { return events_->count(kAppRuntimeStateUpdatedEvent); }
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
  // Without a platform the request asks for windows, as the path below shows.
  ASSERT_TRUE(config_get_latest_version(client_, codes_, runtime_, std::nullopt).ok());
  for (const auto& request : fake_.requests()) EXPECT_EQ(request["machine_code"], kCode);
  EXPECT_EQ(fake_.request_paths(),
            (std::vector<std::string>{"GET /time", "GET /config/s1",
                                      "GET /latest-version?platform=windows"}));
  EXPECT_EQ(runtime_.snapshot().latest_client_version,
            (LatestClientVersion{"0.4.0", "https://d/w"}));
  // Of the commands so far, just the version request stored something; the time and the encrypted
  // config change no state.
  EXPECT_EQ(updates(), 1u);

  fake_.clear_requests();
  // The code is read before anything is sent, so this call leaves no entry in the request list
  // checked below.
  EXPECT_EQ(config_get_server_time(client_, broken_codes_).error().message(),
            "machine information is empty");
  auto have = config_have_device_name(client_, "a/b 中");  // no machine code needed
  ASSERT_TRUE(have.ok());
  // The name has to stay a single path segment, so the slash becomes %2F, the space %20 and 中 its
  // three UTF-8 bytes.
  EXPECT_EQ(fake_.request_paths(),
            std::vector<std::string>{"GET /have-device-name/a%2Fb%20%E4%B8%AD"});
}

TEST_F(ConfigCommandsTest, DeviceNameFollowsOnlySuccessAnswers) {
  // An envelope with code 10001 is still an ok result, since the page deals with the code itself.
  // The state stays as it was, so no event follows.
  auto unbound = config_get_machine_code_detail(client_, codes_, runtime_);
  ASSERT_TRUE(unbound.ok());
  EXPECT_EQ((*unbound)["code"], 10001);  // answered to the page as it came
  EXPECT_EQ(updates(), 0u);

  auto bound = config_bind_machine_code(client_, codes_, runtime_, "desk 1");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(runtime_.snapshot().device_name, "desk 1");
  // Shows that the name was bound on the server under this machine code, not just noted locally.
  EXPECT_EQ(fake_.state()["devices"][kCode], "desk 1");
  EXPECT_EQ(updates(), 1u);

  ASSERT_TRUE(config_get_machine_code_detail(client_, codes_, runtime_).ok());
  EXPECT_EQ(updates(), 1u);  // the same name: no event
  ASSERT_TRUE(config_update_device_name(client_, codes_, runtime_, "desk 2").ok());
  EXPECT_EQ(runtime_.snapshot().device_name, "desk 2");
  EXPECT_EQ(updates(), 2u);

  // 10000.0 is not the success code: the envelope still reaches the page, nothing is stored.
  reply("PUT /update-device-name", {{"body", R"({"code":10000.0,"message":"ok","data":null})"}});
  // The request succeeds as a call, yet "desk 2" stays stored: the new name is taken over only
  // when the code is the integer 10000.
  auto fractional = config_update_device_name(client_, codes_, runtime_, "desk 3");
  ASSERT_TRUE(fractional.ok());
  EXPECT_EQ(runtime_.snapshot().device_name, "desk 2");

  reply("POST /bind-machine-code", {{"status", 409}, {"json", {{"message", "名称已被占用"}}}});
  // An HTTP error status is different from an envelope with another code: the command fails, and
  // the status is added to the server's message.
  EXPECT_EQ(config_bind_machine_code(client_, codes_, runtime_, "x").error().message(),
            "名称已被占用（HTTP 409）");
}

TEST_F(ConfigCommandsTest, ServerListReplacedByAnyListOnly) {
  ASSERT_TRUE(config_get_all_configs(client_, codes_, runtime_).ok());
  // The entry in the fake server has no date, so it is stored with nullopt.
  EXPECT_EQ(runtime_.snapshot().servers, (std::vector<ServerSummary>{{"s1", "A", std::nullopt}}));
  EXPECT_EQ(updates(), 1u);

  reply("GET /configs",
        {{"json", {{"code", 10000}, {"message", ""}, {"data", {{"configs", json::array()}}}}}});
  ASSERT_TRUE(config_get_all_configs(client_, codes_, runtime_).ok());
  // An empty list is a real answer and clears the stored servers, which counts as a change and
  // emits the second event.
  EXPECT_EQ(runtime_.snapshot().servers, std::vector<ServerSummary>{});
  EXPECT_EQ(updates(), 2u);

  reply("GET /configs",
        {{"json", {{"code", 10000}, {"message", ""}, {"data", {{"configs", nullptr}}}}}});
  ASSERT_TRUE(config_get_all_configs(client_, codes_, runtime_).ok());
  EXPECT_EQ(updates(), 2u);  // no list in the answer: the state stays
}

TEST_F(ConfigCommandsTest, LatestVersionOfTheAskedPlatform) {
  ASSERT_TRUE(config_get_latest_version(client_, codes_, runtime_, "macos").ok());
  // The fake server knows a version for windows alone. The command still succeeds, and the stored
  // version stays unset.
  EXPECT_FALSE(runtime_.snapshot().latest_client_version);  // no version for macos
  EXPECT_EQ(fake_.request_paths(), std::vector<std::string>{"GET /latest-version?platform=macos"});
}

}  // namespace
}  // namespace vek
