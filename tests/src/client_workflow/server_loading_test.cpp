/*
 * Runs the loading functions against a fake config server, from the server time to a decrypted
 * node config. The fixture holds the server's state as JSON, and a test changes it with set before
 * it makes a call. resolve_server_config asks for the id first; if that fails and a usable name
 * was given, it fetches the list, picks the newest entry of that name and loads that id. The tests
 * check the requests sent as well as the results, because the order of these steps is part of what
 * is promised.
 */
#include "client_workflow/server_loading.hpp"

#include <gtest/gtest.h>

#include "tests/src/config_server/fake_config_server.hpp"

namespace vek::client_workflow {
namespace {

using nlohmann::json;
const std::string kCode = "5a1d" + std::string(60, '7');
constexpr std::int64_t kNow = 1765000000000;

// A null last_updated leaves the key out altogether, so "b-1" is an entry without a date rather
// than one with a null date.
json server(const std::string& id, const std::string& name, const json& last_updated) {
  json s = {{"server_id", id},      {"server_name", name},  {"server_ip", "198.18.0.1"},
            {"server_port", 29872}, {"token", "tok-" + id}, {"password", "pw-" + id}};
  if (!last_updated.is_null()) s["last_updated"] = last_updated;
  return s;
}

class ServerLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.running());
    state_ = {{"server_time", kNow},
              {"servers",
               {server("old-a", "Other", "2024-01-01"), server("a-1", "东京 A", "2024-03-01"),
                server("a-2", "东京 A", "2024-05-01"), server("b-1", "B", nullptr)}}};
    fake_.set_state(state_);
  }
  // Replaces one top-level key and sends the whole state again. Other keys stay as earlier calls
  // left them, and a new "replies" value drops the previous set of fixed replies.
  void set(const std::string& key, json value) {
    state_[key] = std::move(value);
    fake_.set_state(state_);
  }
  // Forgets earlier requests first, so request_paths afterwards shows this one lookup and nothing
  // from before it.
  lyr::Result<ServerConfig> resolve(const std::string& id, std::optional<std::string> name) {
    fake_.clear_requests();
    return resolve_server_config(client_, kCode, kNow, id, name);
  }

  // Must be declared before client_, whose initializer reads the server's address; members are
  // built in order of declaration.
  test::FakeConfigServer fake_;
  json state_;
  ConfigServerClient client_{fake_.url()};
};

TEST_F(ServerLoadingTest, ServerTime) {
  auto time = fetch_server_time(client_, kCode);
  ASSERT_TRUE(time.ok()) << time.error().to_string();
  EXPECT_EQ(*time, kNow);
  set("replies",
      {{"GET /time",
        {{"json", {{"code", 10001}, {"message", "设备未绑定"}, {"data", {{"server_time", 1}}}}}}}});
  time = fetch_server_time(client_, kCode);
  ASSERT_FALSE(time.ok());
  // With well-formed data the server's own message becomes the error, whereas the string "1" as a
  // time gives the general parse message below.
  EXPECT_EQ(time.error().message(), "设备未绑定");
  set("replies",
      {{"GET /time",
        {{"json", {{"code", 10000}, {"message", "ok"}, {"data", {{"server_time", "1"}}}}}}}});
  EXPECT_EQ(fetch_server_time(client_, kCode).error().message(),
            "failed to parse config server response");
}

TEST_F(ServerLoadingTest, ArrayFormsAndRepeatedKeysFromTheServer) {
  set("replies", {{"GET /time", {{"body", "[10000, \"ok\", [1765000000001]]"}}},
                  {"GET /config/gone", {{"body", "[10002, \"gone\", [\"\", \"\"]]"}}},
                  {"GET /configs", {{"body", R"([10000,"ok",{"configs":[["a-2","东京 A"]]}])"}}}});
  EXPECT_EQ(*fetch_server_time(client_, kCode), 1765000000001);
  // The array reply with code 10002 counts as a failed id, so the lookup moves on to the list,
  // also in array form. Its single entry leads to "a-2", which has no fixed reply and is answered
  // from the servers in the state.
  auto config = resolve("gone", "东京 A");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->server_id, "a-2");

  set("replies", {{"GET /time",
                   {{"body", R"({"code":10000,"message":"ok","data":)"
                             R"({"server_time":1,"server_time":2}})"}}}});
  auto repeated = fetch_server_time(client_, kCode);
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message(), "failed to parse config server response");
  EXPECT_EQ(repeated.error().root_cause(), "duplicate field `server_time`");
}

TEST_F(ServerLoadingTest, ById) {
  // The name isn't needed when the id works: a single request goes out, and "东京 A" in the result
  // is the server's name, not the argument.
  auto config = resolve("a-1", "ignored");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  // The fixture sets no API port, so 18080 is the value filled in for an absent one.
  EXPECT_EQ(*config,
            (ServerConfig{"a-1", "东京 A", "198.18.0.1", 29872, 18080, "tok-a-1", "pw-a-1"}));
  EXPECT_EQ(fake_.request_paths(), std::vector<std::string>{"GET /config/a-1"});
  EXPECT_EQ(fake_.requests()[0]["machine_code"], kCode);
}

TEST_F(ServerLoadingTest, ByNameAfterTheIdFails) {
  // The name matches two entries once its blanks, the ideographic space included, are trimmed.
  // "a-2" from 2024-05-01 beats "a-1" from 2024-03-01.
  auto config = resolve("gone", "\u3000东京 A ");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->server_id, "a-2");
  EXPECT_EQ(fake_.request_paths(),
            (std::vector<std::string>{"GET /config/gone", "GET /configs", "GET /config/a-2"}));
}

TEST_F(ServerLoadingTest, IdFailureWithoutAUsableName) {
  // Loading by id alone gives the reference error. Without a usable name, resolve_server_config
  // must return the same message and not ask for the list.
  const auto by_id = load_server_config_with_time(client_, kCode, "gone", kNow);
  ASSERT_FALSE(by_id.ok());
  // No name, an empty one and one made of blanks, including a no-break space, are treated alike.
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>(""),
                           std::optional<std::string>(" \t\u00a0")}) {
    auto config = resolve("gone", name);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), by_id.error().message());
    EXPECT_EQ(fake_.request_paths(), std::vector<std::string>{"GET /config/gone"});
  }
}

TEST_F(ServerLoadingTest, NoEntryOfThatName) {
  auto config = resolve("gone", " Z ");
  ASSERT_FALSE(config.ok());
  // Both messages carry the trimmed name, "Z" and not " Z ".
  EXPECT_EQ(config.error().message(),
            "failed to resolve current node by name after id lookup failed: Z");
  EXPECT_EQ(config.error().root_cause(), "target node not found by name: Z");
}

TEST_F(ServerLoadingTest, TheNewIdFailsToo) {
  set("replies", {{"GET /config/gone",
                   {{"json",
                     {{"code", 10002},
                      {"message", "节点已删除"},
                      {"data", {{"encrypted_config", ""}, {"auth_tag", ""}}}}}}},
                  {"GET /config/a-2", {{"status", 500}, {"json", {{"message", "boom"}}}}}});
  auto config = resolve("gone", "东京 A");
  ASSERT_FALSE(config.ok());
  // The outer message keeps the reason the old id failed, and the root cause is the failure of the
  // new one, so neither is lost.
  EXPECT_EQ(config.error().message(),
            "failed to load config for current node 东京 A (a-2) after old id failed: 节点已删除");
  EXPECT_EQ(config.error().root_cause(), "boom（HTTP 500）");
}

TEST_F(ServerLoadingTest, WindowRolloverAndWrongMachineCode) {
  set("encrypt_time", kNow + key_window_ms());
  // The payload was encrypted for a time one full key window after kNow, while resolve passes
  // kNow, so the two sides derive different keys.
  EXPECT_EQ(resolve("a-1", std::nullopt).error().message(), "failed to decrypt config payload");
  // Takes effect with the next set call, which sends the state again. Without it the second check
  // would still fail because of the time and prove nothing about the machine code.
  state_.erase("encrypt_time");
  set("encrypt_machine_code", std::string(64, '0'));
  EXPECT_EQ(resolve("a-1", std::nullopt).error().message(), "failed to decrypt config payload");
}

}  // namespace
}  // namespace vek::client_workflow
