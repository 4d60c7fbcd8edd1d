// The command table without a window: exact answers of the synchronous commands, unknown names,
// missing, extra and mistyped arguments, the asynchronous routing and the exit path.
#include "shell/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fake_app.hpp"
#include "raw_peer.hpp"
#include "recording_notifier.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_runner.hpp"

namespace vek {
namespace {

using Json = nlohmann::ordered_json;

// Joins a real settings store, runtime and notification server with recorders in place of the
// window, the notifier and the opener. SetUp() builds the application state but does not hand it
// to the dispatcher, so a test can also see how commands answer before register_state().
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.valid());
    auto settings = SettingsStore::open(tmp_.path() / "settings.json");
    ASSERT_TRUE(settings.ok());
    // Port 0 lets the system choose a free port when the server starts, so tests running side by
    // side do not collide.
    state_.emplace(
        AppState{*settings, std::make_shared<HttpServerController>(
                                runtime_, notifier_, NotificationServerOptions{"127.0.0.1", 0})});
  }
  void register_state() { dispatcher_.register_state(*state_); }

  // Dispatches and waits for the one answer.
  CommandReply call(std::string_view name, Json args = Json::object()) {
    // Shared with the callback because an answer may come after the time limit, when this function
    // has already returned.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [promise, calls](CommandReply reply) {
      // A second set_value() on the same promise would throw, so only the first answer is stored.
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(reply));
    })) << name;
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return std::string("no answer");
    }
    return answer.get();
  }
  // For commands expected to give a result: a failure is recorded against the test and null is
  // returned, so the caller's own comparison still runs.
  Json ok(std::string_view name, Json args = Json::object()) {
    auto reply = call(name, std::move(args));
    if (auto* text = std::get_if<std::string>(&reply)) {
      ADD_FAILURE() << name << " failed: " << *text;
      return nullptr;
    }
    return std::get<Json>(reply);
  }
  // The reverse of ok(): gives the failure text and records a test failure if the command gave a
  // result.
  std::string failure(std::string_view name, Json args = Json::object()) {
    auto reply = call(name, std::move(args));
    if (auto* text = std::get_if<std::string>(&reply)) return *text;
    ADD_FAILURE() << name << " answered " << std::get<Json>(reply).dump();
    return "";
  }

  lyr::test::TempDir tmp_;
  test::RecordingNotifier notifier_;
  test::RecordingOpener opener_{{"bad://two"}};
  test::FakeApp app_;
  Runtime runtime_;
  std::optional<AppState> state_;
  // Declared last so that it is built after the members it is given and destroyed before them.
  CommandDispatcher dispatcher_{ShellServices{runtime_, app_, notifier_, opener_}};
};

// Names match exactly, including case and spaces. For an unknown name dispatch() returns false and
// leaves the callback uncalled, so the caller still has to answer.
TEST_F(DispatcherTest, DeclinesNamesOutsideTheTable) {
  for (const char* name : {"Store_get", "store_get ", "store_gets", "", "STORE_GET", "minimize"}) {
    bool answered = false;
    EXPECT_FALSE(dispatcher_.dispatch(name, Json::object(), [&](CommandReply) { answered = true; }))
        << name;
    EXPECT_FALSE(answered) << name;
  }
}

// Checks that the dispatcher knows and answers every name it is given here. What the answers say
// is not compared, since many commands get an empty object where they need arguments.
TEST_F(DispatcherTest, AcceptsEveryNameOfTheSharedList) {
  register_state();
  std::ifstream in(std::string(LYR_SOURCE_DIR) + "/src/commands/contract.json");
  const Json contract = Json::parse(in);
  std::size_t count = 0;
  for (const char* kind : {"synchronous", "asynchronous"}) {
    for (const auto& name : contract["commands"][kind]) {
      const std::string n = name.get<std::string>();
      if (n == "app_exit" || n == "close_window" || n == "open_external") continue;  // effects
      call(n, Json::object());
      ++count;
    }
  }
  // The 3 stands for the names skipped above, so 31 commands are really called. A name added to
  // the list or taken from it changes the sum and fails here.
  EXPECT_EQ(count + 3, 34u);
}

TEST_F(DispatcherTest, StoreGetAndSet) {
  register_state();
  // A key that was never set reads as null and is not an error.
  EXPECT_EQ(ok("store_get", {{"key", "never"}}), nullptr);
  EXPECT_EQ(ok("store_set", {{"key", "theme"}, {"value", {{"a", 1}}}}).dump(),
            R"({"success":true})");
  // The unknown argument "extra" is ignored.
  EXPECT_EQ(ok("store_get", {{"key", "theme"}, {"extra", true}}).dump(), R"({"a":1})");
  // Setting null stores a null under the key and does not remove it, as the file text below shows.
  EXPECT_EQ(ok("store_set", {{"key", "n"}, {"value", nullptr}}).dump(), R"({"success":true})");
  EXPECT_EQ(state_->settings.get("n"), nlohmann::json(nullptr));
  EXPECT_EQ(lyr::test::read_text(tmp_.path() / "settings.json"),
            "{\n  \"n\": null,\n  \"theme\": {\n    \"a\": 1\n  }\n}");
}

TEST_F(DispatcherTest, StoreSetFailureIsAResultNotAFailure) {
  // Opened while nothing exists at the path, so the open succeeds. The folder is put there
  // afterwards and gets in the way of the write alone.
  auto settings = SettingsStore::open(tmp_.path() / "other.json");
  ASSERT_TRUE(settings.ok());
  // A folder where the file should go: the rename over it fails.
  std::filesystem::create_directories(tmp_.path() / "other.json" / "x");
  // Registers a state of its own in place of the fixture's. The server may be null here because
  // storing a value does not use it.
  dispatcher_.register_state(AppState{*settings, nullptr});
  const Json answer = ok("store_set", {{"key", "k"}, {"value", 1}});
  EXPECT_EQ(answer["success"], false);
  // The outermost message only, without the system error under it.
  EXPECT_EQ(answer["error"],
            "failed to write settings file: " + (tmp_.path() / "other.json").string());
}

struct ArgCase {
  const char* command;
  Json args;
  const char* error;
};

// Each row pins down the exact text, which names the argument, the command and the problem. Absent
// and null are different cases: an absent title is a "missing field", while a null one is an
// "invalid type". Arguments given as an array count as having no fields.
TEST_F(DispatcherTest, ArgumentErrors) {
  register_state();
  const std::vector<ArgCase> cases = {
      {"store_get", Json::object(),
       "invalid argument `key` of command `store_get`: missing field `key`"},
      {"store_get",
       {{"key", 5}},
       "invalid argument `key` of command `store_get`: invalid type: integer, expected a string"},
      {"store_get", Json::array(),
       "invalid argument `key` of command `store_get`: missing field `key`"},
      {"store_set",
       {{"key", "k"}},
       "invalid argument `value` of command `store_set`: missing field `value`"},
      {"store_set",
       {{"value", 1}},
       "invalid argument `key` of command `store_set`: missing field `key`"},
      {"show_notification",
       {{"title", "t"}},
       "invalid argument `body` of command `show_notification`: missing field `body`"},
      {"show_notification",
       {{"title", nullptr}, {"body", "b"}},
       "invalid argument `title` of command `show_notification`: invalid type: null, expected a "
       "string"},
      {"set_manual_disconnect",
       {{"isManualDisconnect", "true"}},
       "invalid argument `isManualDisconnect` of command `set_manual_disconnect`: invalid type: "
       "string, expected a boolean"},
      {"set_has_tried_auto_connect_on_startup",
       {{"hasTried", 1}},
       "invalid argument `hasTried` of command `set_has_tried_auto_connect_on_startup`: invalid "
       "type: integer, expected a boolean"},
      {"ping_server", Json::object(),
       "invalid argument `serverIp` of command `ping_server`: missing field `serverIp`"},
      {"config_get_latest_version",
       {{"platform", 7}},
       "invalid argument `platform` of command `config_get_latest_version`: invalid type: integer, "
       "expected a string"},
      {"open_external", Json::object(),
       "invalid argument `url` of command `open_external`: missing field `url`"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.command, c.args), c.error) << c.command;
  // The rows with a bad title or body must be refused before anything reaches the notifier.
  EXPECT_TRUE(notifier_.shown().empty());
}

TEST_F(DispatcherTest, OpenExternal) {
  struct Case {
    Json url;
    std::string answer;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a b", R"({"success":true})", {"https://example.com/a b"}},
      {Json::array({"one", 5, "three"}), R"({"success":true})", {"one", "three"}},
      {Json::array(), R"({"success":false,"error":"无效的外部链接"})", {}},
      {Json::array({5}), R"({"success":false,"error":"无效的外部链接"})", {}},
      {nullptr, R"({"success":false,"error":"无效的外部链接"})", {}},
      {Json::object(), R"({"success":false,"error":"无效的外部链接"})", {}},
      {true, R"({"success":false,"error":"无效的外部链接"})", {}},
      {Json::array({"first", "bad://two", "third"}),
       R"({"success":false,"error":"no handler for bad://two"})",
       {"first"}},
  };
  for (const auto& c : cases) {
    // The recorder adds to its list on each call, so it is emptied before each row.
    opener_.opened.clear();
    EXPECT_EQ(ok("open_external", {{"url", c.url}}).dump(), c.answer) << c.url.dump();
    EXPECT_EQ(opener_.opened, c.opened) << c.url.dump();
  }
}

// A handler that takes its time (xdg-open waits for the desktop's handler) must not hold up the
// caller of dispatch(), which is the window's thread; its verdict is still the answer.
class HeldOpener : public Opener {
 public:
  lyr::Status open(std::string_view target) override {
    // Blocks until release() is called. The shared future stays ready after that, so later calls
    // pass straight through.
    release_.wait();
    if (target == "bad://x") return lyr::Error("no handler for bad://x");
    return lyr::ok();
  }
  // May be called once per object, because a second set_value() on the promise throws.
  void release() { gate_.set_value(); }

 private:
  std::promise<void> gate_;
  // Must stay below gate_: members are initialized in the order of declaration, and this one takes
  // its future from the gate.
  std::shared_future<void> release_ = gate_.get_future().share();
};

TEST(OpenExternal, TheWindowsThreadDoesNotWaitForTheHandler) {
  for (const char* url : {"https://example.com/", "bad://x"}) {
    SCOPED_TRACE(url);
    test::RecordingNotifier notifier;
    test::FakeApp app;
    HeldOpener opener;
    Runtime runtime;
    CommandDispatcher dispatcher(ShellServices{runtime, app, notifier, opener});
    std::promise<CommandReply> answered;
    // Dispatched from a second thread so that a dispatch() that waits for the handler shows up as
    // a missed time limit and does not hang the test.
    auto dispatched = std::async(std::launch::async, [&] {
      return dispatcher.dispatch("open_external", Json{{"url", url}},
                                 [&](CommandReply reply) { answered.set_value(std::move(reply)); });
    });
    const bool returned = dispatched.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Comes before the checks: the destructor of a future from std::async waits for its task, so a
    // dispatch() stuck on the handler would otherwise never let the test end.
    opener.release();
    EXPECT_TRUE(returned) << "dispatch() waited for the handler";
    EXPECT_TRUE(dispatched.get());
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const CommandReply reply = answer.get();
    ASSERT_TRUE(std::holds_alternative<Json>(reply));
    EXPECT_EQ(std::get<Json>(reply).dump(),
              std::string(url) == "bad://x"
                  ? R"({"success":false,"error":"no handler for bad://x"})"
                  : R"({"success":true})");
  }
}

// Runs without register_state(): showing a notification and the privilege check work before the
// state exists, while store_get reports that it is not ready.
TEST_F(DispatcherTest, ShowNotificationAndAdminCheckNeedNoState) {
  lyr::test::LogCapture logs;
  EXPECT_EQ(ok("show_notification", {{"title", ""}, {"body", " <b>x</b> "}}).dump(),
            R"({"success":true})");
  // The first notification has to be finished before the failure is switched on, or it could be
  // refused as well.
  ASSERT_TRUE(notifier_.wait_for_ended(1));
  notifier_.fail_with("daemon gone");
  // The answer is still a success although the service refuses the text. The refusal appears in
  // the log only, and the notification is missing from shown().
  EXPECT_EQ(ok("show_notification", {{"title", "t"}, {"body", "b"}}).dump(), R"({"success":true})");
  ASSERT_TRUE(notifier_.wait_for_ended(2));
  EXPECT_EQ(notifier_.shown(), (std::vector<test::RecordingNotifier::Shown>{{"", " <b>x</b> "}}));
  EXPECT_EQ(ok("check_admin_privilege"), Json(::geteuid() == 0));
  EXPECT_EQ(failure("store_get", {{"key", "k"}}), "the application state is not ready");
  // Logged on the pool once the service has refused it: at most a few milliseconds later.
  const std::string warning =
      "warning vek_desk_client_lib::notification: failed to show native notification: daemon gone";
  // Polls for up to five seconds (500 times 10 ms) and stops as soon as the line appears.
  for (int i = 0; i < 500 && !logs.contains(warning); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.contains(warning));
}

// libnotify waits up to 25 s for a notification daemon that does not answer; the window's thread,
// which delivers the page's commands, must not.
TEST_F(DispatcherTest, ShowNotificationAnswersWithoutWaitingForTheNotificationService) {
  // From here the notifier keeps a notification from completing until release(), which imitates a
  // daemon that does not reply.
  notifier_.hold();
  for (const char* title : {"first", "second"}) {
    SCOPED_TRACE(title);
    std::promise<CommandReply> answered;
    auto dispatched = std::async(std::launch::async, [&] {
      return dispatcher_.dispatch(
          "show_notification", {{"title", title}, {"body", "b"}},
          [&](CommandReply reply) { answered.set_value(std::move(reply)); });
    });
    const bool returned = dispatched.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!returned) notifier_.release();  // lets a dispatch that waits end
    ASSERT_TRUE(returned) << "dispatch() waited for the notification service";
    EXPECT_TRUE(dispatched.get());
    const CommandReply reply = answered.get_future().get();
    ASSERT_TRUE(std::holds_alternative<Json>(reply));
    EXPECT_EQ(std::get<Json>(reply).dump(), R"({"success":true})");
  }
  // The first notification has reached the service and is held there, yet both commands have
  // already been answered and nothing counts as shown.
  ASSERT_TRUE(notifier_.wait_for_started(1));
  EXPECT_TRUE(notifier_.shown().empty());
  // Once the service answers, both are shown, one after the other, in order.
  notifier_.release();
  ASSERT_TRUE(notifier_.wait_for_ended(2));
  EXPECT_EQ(notifier_.shown(),
            (std::vector<test::RecordingNotifier::Shown>{{"first", "b"}, {"second", "b"}}));
}

TEST_F(DispatcherTest, CommandsWithoutTheirServicesSaySo) {
  register_state();
  EXPECT_EQ(failure("get_lyr_info"), "command get_lyr_info is not available in this build yet");
  EXPECT_EQ(failure("stop_lyr"), "command stop_lyr is not available in this build yet");
  // The argument is well formed, so the failure comes from the missing service and not from the
  // argument check.
  EXPECT_EQ(failure("speed_test_servers", {{"request", {{"serverIds", Json::array()}}}}),
            "command speed_test_servers is not available in this build yet");
  EXPECT_EQ(failure("get_machine_code"),
            "command get_machine_code is not available in this build yet");
}

// A missing window is reported inside the result, with the message that the window handle gave,
// and not as a failure of the command.
TEST_F(DispatcherTest, CloseWindowSendsACloseRequest) {
  EXPECT_EQ(ok("close_window").dump(), R"({"success":true})");
  EXPECT_EQ(app_.close_requests, 1);
  app_.window_exists = false;
  EXPECT_EQ(ok("close_window").dump(), R"({"success":false,"error":"主窗口不存在"})");
}

// The second request is answered with success like the first but must not start another shutdown:
// exit() is called once, with status 0.
TEST_F(DispatcherTest, AppExitTwiceShutsDownOnce) {
  register_state();
  ASSERT_TRUE(state_->notification_server->start().ok());
  EXPECT_EQ(ok("app_exit").dump(), R"({"success":true})");
  EXPECT_EQ(ok("app_exit").dump(), R"({"success":true})");
  ASSERT_TRUE(app_.wait_for([](const test::FakeApp& a) { return !a.exits.empty(); }));
  // Gives a wrongly started second shutdown time to show up as another entry in exits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(app_.exits, std::vector<int>{0});
  EXPECT_EQ(state_->notification_server->port(), 0);  // stopped before the exit
  EXPECT_TRUE(state_->exit_in_progress->load());
}

// The commands that end the program answer first; the shutdown follows as a task of its own.
// With one pool thread the command body runs there, so a shutdown started in place would have
// run before the answer.
TEST(ExitCommands, AnswerBeforeTheShutdownBegins) {
  lyr::test::LocalHttpServer server;
  // Stands in for the download site that install_update's package comes from. app_exit goes
  // through the same preparation, which lets both commands share one loop body.
  server.server().Get("/files/setup.deb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("installer", "application/octet-stream");
  });
  ASSERT_TRUE(server.start());

  for (const char* command : {"app_exit", "install_update"}) {
    SCOPED_TRACE(command);
    lyr::test::TempDir tmp;
    auto settings = SettingsStore::open(tmp.path() / "settings.json");
    ASSERT_TRUE(settings.ok());
    test::RecordingNotifier notifier;
    test::RecordingOpener opener;
    test::FakeApp app;
    Runtime runtime(Runtime::Options{.workers = 1, .blocking_threads = 1});
    AppState state{*settings, std::make_shared<HttpServerController>(
                                  runtime, notifier, NotificationServerOptions{"127.0.0.1", 0})};
    ASSERT_TRUE(state.notification_server->start().ok());
    state.update_manager = std::make_shared<UpdateManager>(tmp.path() / "vek-updates");
    // download() is given no address, so the result of a check has to be recorded first. Its
    // address leads to the local server started above.
    state.update_manager->record_check(
        UpdateInfoPayload{"0.3.1-beta", "0.3.2", server.url("/files/setup.deb")});
    testing::RecordingEmitter progress;
    ASSERT_TRUE(state.update_manager->download(progress).ok());
    CommandDispatcher dispatcher(ShellServices{runtime, app, notifier, opener});
    dispatcher.register_state(state);

    std::promise<std::pair<std::string, bool>> answered;
    ASSERT_TRUE(dispatcher.dispatch(command, Json::object(), [&](CommandReply reply) {
      const auto* json = std::get_if<Json>(&reply);
      // The flag is read inside the callback, at the moment of the answer. Reading it after the
      // wait below would race with the shutdown, which may have begun by then.
      answered.set_value(
          {json ? json->dump() : std::get<std::string>(reply), state.exit_in_progress->load()});
    }));
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [text, exiting_when_answered] = answer.get();
    EXPECT_EQ(text, R"({"success":true})");
    EXPECT_FALSE(exiting_when_answered) << "the shutdown ran before the answer";
    ASSERT_TRUE(app.wait_for([](const test::FakeApp& a) { return !a.exits.empty(); }));
    EXPECT_EQ(app.exits, std::vector<int>{0});
    EXPECT_EQ(state.notification_server->port(), 0);
  }
}

// Peers that never finish their requests must not hold up the end of the program. The command is
// answered at once, and the exit has to follow within five seconds.
TEST_F(DispatcherTest, AppExitEndsWithSlowPeersConnected) {
  register_state();
  ASSERT_TRUE(state_->notification_server->start().ok());
  // Peers that keep a request coming byte by byte, for as long as the test lets them.
  test::Drippers drippers(state_->notification_server->port(), 4, std::chrono::milliseconds(300));
  ASSERT_EQ(drippers.connected(), 4u);
  // Leaves time for the server to take the connections in, so that they are in progress when the
  // exit begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("app_exit").dump(), R"({"success":true})");
  // A hang bound: the server drains for 2 s, then drops them.
  bool exited = false;
  // Each wait lasts at most two seconds, so the loop gives up after about ten. An exit that comes
  // late is still seen, and the time check below then reports it.
  for (int i = 0; i < 5 && !exited; ++i) {
    exited = app_.wait_for([](const test::FakeApp& a) { return !a.exits.empty(); });
  }
  EXPECT_TRUE(exited);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(state_->notification_server->port(), 0);
}

}  // namespace
}  // namespace vek
