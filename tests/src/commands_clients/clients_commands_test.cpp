// The command bodies over their real services, with stand-ins only for what other modules own
// (machine codes, the config server's per-server step, the runtime state, the window).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "commands/ping_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/window_commands.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "tests/src/config_server/fake_config_server.hpp"
#include "tests/support/local_http_server.hpp"

namespace vek {
namespace {

// Answers the stored code or error and counts how often it was asked. The counter is mutable
// because get_or_generate is const.
struct MachineCodes {
  lyr::Result<std::string> code = std::string("c0ffee");
  mutable int calls = 0;
  lyr::Result<std::string> get_or_generate() const {
    ++calls;
    return code;
  }
};

TEST(PingServerCommand, AnswersThePingOfTheTextUnchanged) {
  // Passed on bare, this text would be an option to ping. The answer is a failed run that names
  // the text exactly as given, with no ping time.
  EXPECT_EQ(ping_server("-c"),
            (PingResponse{false, std::nullopt, "failed to execute ping for -c", false}));
  const auto loopback = ping_server("127.0.0.1");
  EXPECT_TRUE(loopback.success) << loopback.error.value_or("");
  EXPECT_TRUE(loopback.ping.has_value());
}

// Separates two kinds of failure: without a machine code or a server time the whole command fails,
// while a server whose address cannot be loaded only fails its own item and leaves the others to
// be pinged.
TEST(SpeedTestCommand, PrerequisitesFailTheCommandAndItemsCarryLoadErrors) {
  MachineCodes codes;
  // The speed test loads the servers' addresses on several threads at once.
  std::mutex loaded_mutex;
  // One entry for each load, as code/id/time, for instance c0ffee/s1/1700000000. It shows that the
  // code and the fetched time both reach the loader.
  std::vector<std::string> loaded;
  const auto fetch_time = [](const std::string& code) -> lyr::Result<std::int64_t> {
    // Fails unless the command hands over the very code that MachineCodes answered.
    if (code != "c0ffee") return lyr::Error("bad code");
    return std::int64_t{1700000000};
  };
  const auto load = [&](const std::string& code, const std::string& id,
                        std::int64_t time) -> lyr::Result<std::string> {
    {
      std::lock_guard lock(loaded_mutex);
      loaded.push_back(code + "/" + id + "/" + std::to_string(time));
    }
    if (id == "unknown") {
      // Two layers of error text; the item is expected to show the outer one only.
      return lyr::Error("not found").context("服务器配置不存在");
    }
    return std::string("127.0.0.1");
  };

  // s1 loads as loopback and is pinged, unknown fails to load: two servers in total, one success,
  // one failure.
  auto response = speed_test_servers(codes, fetch_time, load, SpeedTestRequest{{"s1", "unknown"}});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->total_servers, 2u);
  EXPECT_EQ(response->success_count, 1u);
  EXPECT_EQ(response->fail_count, 1u);
  // The item is found by its id, so the test does not depend on the order of the results.
  for (const auto& item : response->results) {
    if (item.server_id == "unknown") {
      EXPECT_EQ(item, (SpeedTestItem{"unknown", std::nullopt, "服务器配置不存在", false}));
    }
  }
  // The loads run on several threads, so the order in which they were recorded can differ from run
  // to run; sorting makes the comparison stable.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded,
            (std::vector<std::string>{"c0ffee/s1/1700000000", "c0ffee/unknown/1700000000"}));

  // An empty list still asks for the code and the time.
  codes.calls = 0;
  auto empty = speed_test_servers(codes, fetch_time, load, SpeedTestRequest{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, SpeedTestResponse::from_results({}));
  EXPECT_EQ(codes.calls, 1);

  const auto no_time = [](const std::string&) -> lyr::Result<std::int64_t> {
    return lyr::Error("connection refused").context("request to config server failed: /time");
  };
  auto unreachable = speed_test_servers(codes, no_time, load, SpeedTestRequest{{"s1"}});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().to_string(), "request to config server failed: /time");

  codes.code = lyr::Error("hardware facts unreadable").context("生成机器码失败");
  auto no_code = speed_test_servers(codes, fetch_time, load, SpeedTestRequest{{"s1"}});
  ASSERT_FALSE(no_code.ok());
  EXPECT_EQ(no_code.error().message(), "生成机器码失败");
}

// Keeps each value it is given, nullopt included, so a test can tell a version that was cleared
// from a state that was never touched.
struct RecordingRuntimeState {
  std::vector<std::optional<LatestClientVersion>> versions;
  void set_latest_client_version(std::optional<LatestClientVersion> version) {
    versions.push_back(std::move(version));
  }
};

struct RecordingOpener : Opener {
  lyr::Status open(std::string_view target) override {
    // The view is copied into a string, since the text behind it may be gone once the call
    // returns.
    opened.emplace_back(target);
    return lyr::ok();
  }
  std::vector<std::string> opened;
};

// Runs the update commands over a real UpdateManager and a local HTTP server. A test sets the text
// of /latest-version with offer or reply, runs check, and then reads what the recording members
// received.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/latest-version",
                         [this](const httplib::Request&, httplib::Response& res) {
                           // Status and text are read when a request comes in, so a test can
                           // change the reply between two checks without starting the server
                           // again.
                           std::lock_guard lock(mutex_);
                           res.status = status_;
                           res.set_content(latest_, "application/json");
                         });
    server_.server().Get("/files/setup.dmg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100, 'x'), "application/octet-stream");
    });
    ASSERT_TRUE(server_.start());
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/cl-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    temp_ = folder;
    // Replaces the default-built manager now that the folder is known.
    updates_ = UpdateManager(temp_ / "vek-updates");
  }
  void TearDown() override {
    // The handler uses mutex_ and latest_, which are declared after server_ and so are destroyed
    // before it. Stopping the server here ends its work while they still exist.
    server_.stop();
    std::filesystem::remove_all(temp_);
  }
  // Builds a complete reply: offer("0.3.2") names that version and a download address on this same
  // server.
  void offer(const std::string& version) {
    reply(R"({"code":10000,"data":{"latest_version":")" + version + R"(","download_url":")" +
          server_.url("/files/setup.dmg") + R"("}})");
  }
  // The server's threads read the reply; the socket orders them and the test for the kernel, not
  // for the memory model.
  void reply(std::string latest) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(latest);
  }
  UpdateCheckResponse check() {
    // The client's own version is fixed here, so a test picks newer or older by what it offers:
    // 0.3.2 is an update, 0.3.0 is not.
    return check_for_updates(updates_, codes_, runtime_, server_.url("/"), "0.3.1-beta");
  }

  lyr::test::LocalHttpServer server_;
  std::filesystem::path temp_;
  UpdateManager updates_;
  MachineCodes codes_;
  RecordingRuntimeState runtime_;
  testing::RecordingEmitter events_;
  RecordingOpener opener_;
  std::mutex mutex_;
  int status_ = 200;
  std::string latest_;
};

// The three commands build on each other: the check finds the version, the download fetches it,
// and the install opens the file. Installing too early answers a failure and must not call the
// exit function.
TEST_F(UpdateCommandsTest, CheckDownloadInstallThenExit) {
  offer("0.3.2");
  EXPECT_TRUE(check().update_available);
  ASSERT_EQ(runtime_.versions.size(), 1u);
  EXPECT_EQ(runtime_.versions[0], (LatestClientVersion{"0.3.2", server_.url("/files/setup.dmg")}));

  int exits = 0;
  EXPECT_EQ(install_update(updates_, opener_, [&] { ++exits; }),
            GenericResult::failure("没有已下载的更新安装包"));
  EXPECT_EQ(exits, 0);

  EXPECT_EQ(download_update(updates_, events_), GenericResult::ok());
  EXPECT_EQ(events_.payloads("update-download-progress").back(), 100);
  EXPECT_EQ(install_update(updates_, opener_, [&] { ++exits; }), GenericResult::ok());
  EXPECT_EQ(exits, 1);
  // The file name joins the version and the last part of the download address: 0.3.2 and setup.dmg
  // give 0.3.2-setup.dmg.
  EXPECT_EQ(opener_.opened,
            (std::vector<std::string>{(temp_ / "vek-updates" / "0.3.2-setup.dmg").string()}));
}

TEST_F(UpdateCommandsTest, OnlyASuccessfulCheckTouchesTheRuntimeState) {
  // Older than the client's 0.3.1-beta. The check itself succeeds, so the runtime state is still
  // written, but with no version.
  offer("0.3.0");
  EXPECT_FALSE(check().update_available);
  ASSERT_EQ(runtime_.versions.size(), 1u);
  EXPECT_FALSE(runtime_.versions[0].has_value());

  // Valid JSON without the version text makes the check fail.
  reply(R"({"data":{}})");
  EXPECT_EQ(check().error, "latest version missing latest_version");
  codes_.code = lyr::Error("生成机器码失败");
  EXPECT_EQ(check(), (UpdateCheckResponse{false, false, "0.3.1-beta", std::nullopt, std::nullopt,
                                          "生成机器码失败"}));
  // Still the single entry from the first check: neither failed check wrote to the state.
  EXPECT_EQ(runtime_.versions.size(), 1u);
  EXPECT_EQ(download_update(updates_, events_), GenericResult::failure("没有可用的更新"));
}

TEST(ResponseToLatestVersion, OnlyAnAvailableUpdateWithBothTexts) {
  // The second flag says an update is available; b is the latest version and c its download
  // address, and these two make up the result.
  EXPECT_EQ(response_to_latest_version({true, true, "a", "b", "c", std::nullopt}),
            (LatestClientVersion{"b", "c"}));
  EXPECT_FALSE(response_to_latest_version({true, false, "a", "b", "c", std::nullopt}));
  EXPECT_FALSE(response_to_latest_version({true, true, "a", std::nullopt, "c", std::nullopt}));
}

// Counts the close requests and answers each with whatever outcome the test has set.
struct FakeApp {
  lyr::Status answer = lyr::ok();
  int requests = 0;
  lyr::Status request_close_main_window() {
    ++requests;
    return answer;
  }
};

TEST(CloseWindowCommand, SendsOneCloseRequestAndAnswersItsOutcome) {
  FakeApp app;
  EXPECT_EQ(close_window(app), GenericResult::ok());
  app.answer = lyr::Error("主窗口不存在");
  EXPECT_EQ(close_window(app), GenericResult::failure("主窗口不存在"));
  app.answer = lyr::Error("event loop gone").context("failed to send close request");
  EXPECT_EQ(close_window(app), GenericResult::failure("failed to send close request"));
  // Three commands made three requests, so a failed one is not tried again.
  EXPECT_EQ(app.requests, 3);
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

// The speed test against the fake config server (HTTPS, its own encryption of each server's
// settings): real loading and decryption, real ping of loopback.
TEST(SpeedTestCommand, LoadsEveryServerFromTheConfigServerAndPingsIt) {
  const std::string code = "5a1d" + std::string(60, '7');
  // Makes one server entry for the fake's state. The id doubles as the name, and the address is
  // the part that varies between the cases.
  const auto server = [](const std::string& id, const std::string& ip) {
    return nlohmann::json{{"server_id", id},      {"server_name", id}, {"server_ip", ip},
                          {"server_port", 29872}, {"token", "t"},      {"password", "p"}};
  };
  test::FakeConfigServer fake({{"server_time", 1765000000000},
                               {"servers", {server("here", "127.0.0.1"), server("bad", "-f")}}});
  ASSERT_TRUE(fake.running());
  const ConfigServerClient client(fake.url());
  MachineCodes codes;
  codes.code = code;

  // Three outcomes in one call: here resolves to loopback, bad has an address that looks like an
  // option, and none is not among the fake's servers.
  auto response = speed_test_servers(codes, client, SpeedTestRequest{{"here", "bad", "none"}});
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  std::map<std::string, SpeedTestItem> items;
  for (const auto& item : response->results) items[item.server_id] = item;
  // Three different ids among the keys, so no requested server was dropped from the results.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items["here"].ping.has_value()) << items["here"].error.value_or("");
  // A settings text that looks like an option never reaches ping as one.
  EXPECT_EQ(items["bad"],
            (SpeedTestItem{"bad", std::nullopt, "failed to execute ping for -f", false}));
  EXPECT_FALSE(items["none"].ping.has_value());
  EXPECT_TRUE(items["none"].error.has_value());
  EXPECT_EQ(response->success_count, 1u);
  EXPECT_EQ(response->fail_count, 2u);
}

TEST(SpeedTestCommand, AnUnreachableConfigServerFailsTheCommand) {
  const ConfigServerClient client("https://127.0.0.1:" +
                                  std::to_string(lyr::test::unused_tcp_port()));
  MachineCodes codes;
  auto response = speed_test_servers(codes, client, SpeedTestRequest{{"a", "b"}});
  ASSERT_FALSE(response.ok());
  // The message names /time: the missing server time fails the whole command, rather than giving
  // one failed item each for a and b.
  EXPECT_EQ(response.error().message(), "request to config server failed: /time");
}

}  // namespace
}  // namespace vek
