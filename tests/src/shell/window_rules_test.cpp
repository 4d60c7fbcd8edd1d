// Close requests over the stored settings, the second launch, and the setup hook's decisions.
#include "shell/window_rules.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fake_app.hpp"
#include "recording_notifier.hpp"
#include "shell/setup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/program_runner.hpp"

namespace vek {
namespace {

using Shown = test::RecordingNotifier::Shown;
const Shown kMinimised{"Tessaline", "窗口已最小化，可以从任务栏恢复。"};

// `minimised` false means that the close leads to the exit path instead, where no notice is
// expected.
struct CloseCase {
  const char* settings_file;  // nullptr: no file
  bool minimised;
  bool notified;
};

// A missing closeBehavior, or one that is not a string, acts like "tray". Any other string exits,
// and case matters: "Tray" exits. Only a JSON false turns the notice off; the string "false"
// leaves it on.
TEST(HandleCloseRequest, FollowsTheStoredSettings) {
  const std::vector<CloseCase> cases = {
      {nullptr, true, true},
      {R"({"closeBehavior":"tray"})", true, true},
      {R"({"closeBehavior":7})", true, true},
      {R"({"trayNotificationEnabled":false})", true, false},
      {R"({"trayNotificationEnabled":"false"})", true, true},
      {R"({"closeBehavior":"exit"})", false, false},
      {R"({"closeBehavior":"Tray"})", false, false},
      {R"({"closeBehavior":"anything"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings_file ? c.settings_file : "no file");
    // A new folder for each case keeps settings from carrying over. With no file written, open()
    // must still succeed and the defaults apply.
    lyr::test::TempDir tmp;
    if (c.settings_file) {
      ASSERT_TRUE(lyr::test::write_file(tmp.path() / "s.json", c.settings_file));
    }
    auto settings = SettingsStore::open(tmp.path() / "s.json");
    ASSERT_TRUE(settings.ok());
    test::RecordingNotifier notifier;
    Runtime runtime;
    AppState state{*settings, std::make_shared<HttpServerController>(
                                  runtime, notifier, NotificationServerOptions{"127.0.0.1", 0})};
    // Started so that the exit path has a running server to stop; its port going back to 0 shows
    // that it did.
    ASSERT_TRUE(state.notification_server->start().ok());
    test::FakeApp app;
    auto notices = std::make_shared<ShowQueue>(runtime, notifier);

    EXPECT_FALSE(handle_close_request(app, state, *notices, runtime));  // always vetoed
    EXPECT_EQ(app.minimized, c.minimised ? 1 : 0);
    // Shows run in order: once this one is shown, a notice would have been too.
    notices->push("after", "", nullptr);
    // Two shows are expected with the notice and one without. The recorder counts a show as ended
    // and stores it under one lock, so shown() below already includes the last one counted. An
    // unwanted notice would come first and break the comparison.
    ASSERT_TRUE(notifier.wait_for_ended(c.notified ? 2 : 1));
    const std::vector<Shown> expected = c.notified ? std::vector<Shown>{kMinimised, {"after", ""}}
                                                   : std::vector<Shown>{{"after", ""}};
    EXPECT_EQ(notifier.shown(), expected);
    if (!c.minimised) {
      // The exit may be recorded after the close request has returned, hence the wait. The port is
      // checked once the exit is seen, so the server must have stopped before the exit was asked
      // for.
      ASSERT_TRUE(app.wait_for([](const test::FakeApp& a) { return !a.exits.empty(); }));
      EXPECT_EQ(app.exits, std::vector<int>{0});
      EXPECT_EQ(state.notification_server->port(), 0);
      // Once the exit is under way a close is let through and starts nothing more.
      EXPECT_TRUE(handle_close_request(app, state, *notices, runtime));
      // A second cleanup must not ask for another exit: the list still holds a single 0.
      cleanup_and_exit(app, state);
      EXPECT_EQ(app.exits, std::vector<int>{0});
    } else {
      // The flag stays clear after minimising; otherwise the next close would be let through as
      // part of an exit.
      EXPECT_FALSE(state.exit_in_progress->load());
    }
  }
}

// libnotify waits up to 25 s for a notification daemon that does not answer; the close request
// runs on the window's thread.
TEST(HandleCloseRequest, TheMinimiseNoticeDoesNotHoldTheWindow) {
  lyr::test::TempDir tmp;
  auto settings = SettingsStore::open(tmp.path() / "s.json");
  ASSERT_TRUE(settings.ok());
  test::RecordingNotifier notifier;
  Runtime runtime;
  // No server is needed: without a settings file the close minimises and does not reach the exit
  // path.
  AppState state{*settings, nullptr};
  test::FakeApp app;
  auto notices = std::make_shared<ShowQueue>(runtime, notifier);
  notifier.hold();
  // Runs on another thread so that the test can time the call. A close request that waited for the
  // held show would take up to the recorder's 10 s limit, well past the 2 s allowed below.
  auto closed = std::async(std::launch::async,
                           [&] { return handle_close_request(app, state, *notices, runtime); });
  const bool returned = closed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released before the assertion, because the future's destructor waits for the call to finish
  // and an early return would otherwise block on the held show.
  notifier.release();
  ASSERT_TRUE(returned) << "the close request waited for the notification service";
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(app.minimized, 1);
  // The notice is only delayed by the hold, not dropped: it is still shown after the release.
  ASSERT_TRUE(notifier.wait_for_ended(1));
  EXPECT_EQ(notifier.shown(), std::vector<Shown>{kMinimised});
}

TEST(HandleSecondLaunch, ShowsTheWindowAndLogs) {
  lyr::test::LogCapture logs;
  test::FakeApp app;
  handle_second_launch(app);
  EXPECT_EQ(app.shown, 1);
  EXPECT_TRUE(logs.contains(
      "info vek_desk_client_lib: detected a second app launch, focusing the existing window"));
}

// Runs the setup hook against fakes. Tests adjust the environment or write settings first, then
// call setup(). A state in the dispatcher means that the setup went through and the program
// carries on.
class SetupTest : public ::testing::Test {
 protected:
  // Privilege is a plain flag here, so most tests need no real root. The relaunch callback reads
  // relaunch_result_ when it is called, which lets a test change the outcome beforehand. It
  // captures the fixture and must not outlive it.
  SetupEnvironment env(bool is_root) {
    SetupEnvironment e;
    e.is_root = is_root;
    e.request_relaunch = [this] {
      ++relaunch_requests_;
      return relaunch_result_;
    };
    e.data_dir = tmp_.path() / "data" / "com.dorvani.tessaline";
    e.server_options = {"127.0.0.1", 0};
    e.silent_start_delay = std::chrono::milliseconds(100);
    return e;
  }
  lyr::Status setup(const SetupEnvironment& e) {
    return run_setup(e, ShellServices{runtime_, app_, notifier_, opener_}, dispatcher_);
  }

  // The dispatcher is built from the services above it, so it must stay declared after them; it is
  // then also destroyed first.
  lyr::test::TempDir tmp_;
  lyr::test::LogCapture logs_;
  test::RecordingNotifier notifier_;
  test::RecordingOpener opener_;
  test::FakeApp app_;
  Runtime runtime_;
  CommandDispatcher dispatcher_{ShellServices{runtime_, app_, notifier_, opener_}};
  int relaunch_requests_ = 0;
  lyr::Status relaunch_result_ = lyr::ok();
};

TEST_F(SetupTest, RootStartsTheServerAndRegistersTheState) {
  ASSERT_TRUE(setup(env(true)).ok());
  EXPECT_EQ(relaunch_requests_, 0);
  auto state = dispatcher_.state();
  ASSERT_TRUE(state);
  EXPECT_GT(state->notification_server->port(), 0);
  // Nothing created this folder or its parent beforehand, so the setup must make the whole path.
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.path() / "data" / "com.dorvani.tessaline"));
  EXPECT_FALSE(logs_.contains("administrator"));
  state->notification_server->stop();
}

// The setup reports success although it prepared nothing: the relaunched instance takes over and
// this one exits with 0. With no state registered there is no server to stop.
TEST_F(SetupTest, SuccessfulRelaunchExitsWithoutState) {
  ASSERT_TRUE(setup(env(false)).ok());
  EXPECT_EQ(relaunch_requests_, 1);
  EXPECT_EQ(app_.exits, std::vector<int>{0});
  EXPECT_FALSE(dispatcher_.state());
  EXPECT_TRUE(logs_.contains(
      "info vek_desk_client_lib: requesting macOS administrator privilege on launch"));
  EXPECT_TRUE(logs_.contains("macOS administrator relaunch requested; exiting current instance"));
}

TEST_F(SetupTest, RefusedRelaunchGoesOnUnprivileged) {
  // context() puts the outer text in front, and the log line below shows both parts joined by a
  // colon.
  relaunch_result_ = lyr::Error("Not authorized").context("administrator privilege request failed");
  ASSERT_TRUE(setup(env(false)).ok());
  EXPECT_TRUE(app_.exits.empty());
  ASSERT_TRUE(dispatcher_.state());
  EXPECT_TRUE(
      logs_.contains("warning vek_desk_client_lib: failed to request macOS administrator "
                     "privilege: administrator privilege request failed: Not authorized"));
  dispatcher_.state()->notification_server->stop();
}

TEST_F(SetupTest, RelaunchAlreadyAttempted) {
  auto e = env(false);
  // Marks a process that has already been through a relaunch. Without this check, a relaunch that
  // ends up without root would ask again each time.
  e.relaunch_attempted = true;
  ASSERT_TRUE(setup(e).ok());
  EXPECT_EQ(relaunch_requests_, 0);
  EXPECT_TRUE(
      logs_.contains("warning vek_desk_client_lib: macOS administrator relaunch was already "
                     "attempted; continuing without root"));
  dispatcher_.state()->notification_server->stop();
}

TEST_F(SetupTest, ServerDisabledOnlyByJsonFalseAndSilentStartOnlyByJsonTrue) {
  const auto dir = tmp_.path() / "data" / "com.dorvani.tessaline";
  // The setup reads the settings itself, so the file has to exist before setup() is called.
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(lyr::test::write_file(dir / "settings.json",
                                    R"({"httpServerEnabled":false,"silentStartEnabled":true})"));
  ASSERT_TRUE(setup(env(true)).ok());
  // Disabling the server does not remove the controller from the state; it is there but not
  // started, so its port is 0.
  EXPECT_EQ(dispatcher_.state()->notification_server->port(), 0);
  EXPECT_TRUE(logs_.contains(
      "info vek_desk_client_lib: local notification server is disabled by settings"));
  EXPECT_EQ(app_.minimized, 1);
  EXPECT_TRUE(app_.wait_for([](const test::FakeApp& a) { return !a.events.empty(); }));
  // The event is sent after the 100 ms delay set in env(). Waiting three times as long after the
  // first one shows that no second follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "check-auto-connect-on-silent-start");
  EXPECT_EQ(app_.events[0].second, nullptr);
}

// The string "false" does not disable the server and the number 1 does not enable the silent
// start, so both settings keep their defaults.
TEST_F(SetupTest, StringSettingsDoNotCount) {
  const auto dir = tmp_.path() / "data" / "com.dorvani.tessaline";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(lyr::test::write_file(dir / "settings.json",
                                    R"({"httpServerEnabled":"false","silentStartEnabled":1})"));
  ASSERT_TRUE(setup(env(true)).ok());
  EXPECT_GT(dispatcher_.state()->notification_server->port(), 0);
  EXPECT_EQ(app_.minimized, 0);
  dispatcher_.state()->notification_server->stop();
}

// A folder in place of the file makes the read fail even for root, which file permissions would
// not do. The error reaches the caller and no state is registered.
TEST_F(SetupTest, UnreadableSettingsFailTheSetup) {
  const auto dir = tmp_.path() / "data" / "com.dorvani.tessaline";
  std::filesystem::create_directories(dir / "settings.json");  // a folder cannot be read as a file
  auto status = setup(env(true));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "failed to read settings file: " + (dir / "settings.json").string());
  EXPECT_FALSE(dispatcher_.state());
}

// Root working for the desktop user: a data folder the user linked into a root folder is refused
// before anything is created or read there, and the warning says why.
TEST_F(SetupTest, DataFolderLinkedIntoARootFolderFailsTheSetupWithTheReason) {
  // Giving the folders and the link different owners needs real root, unlike the is_root flag of
  // the other tests.
  if (::geteuid() != 0) GTEST_SKIP() << "plays another user: needs root";
  lyr::test::ActingForDesktopUser acting;
  const auto data = tmp_.path() / "data";
  const auto root_dir = tmp_.path() / "root-dir";
  ASSERT_TRUE(lyr::test::make_dir(data, lyr::test::kDesktopUid));
  ASSERT_TRUE(lyr::test::make_dir(root_dir, 0));
  // The link belongs to the desktop user while its target belongs to uid 0. This difference in
  // owners is what the setup refuses, and the warning names both uids.
  ASSERT_TRUE(
      lyr::test::make_link(root_dir, data / "com.dorvani.tessaline", lyr::test::kDesktopUid));
  auto status = setup(env(true));
  ASSERT_FALSE(status.ok());
  // The returned error has only the outer text as its message; the reason with the owners is
  // looked for in the log.
  EXPECT_EQ(status.error().message(), "failed to create the application data directory " +
                                          (data / "com.dorvani.tessaline").string());
  EXPECT_TRUE(
      logs_.contains("warning vek_desk_client_lib: failed to create the application data "
                     "directory " +
                     (data / "com.dorvani.tessaline").string() + ": " + root_dir.string() +
                     " is reached through a link of uid 65534 but owned by uid 0"));
  // An empty target shows that the refusal came before any file or folder was created through the
  // link.
  EXPECT_TRUE(std::filesystem::is_empty(root_dir));
  EXPECT_FALSE(dispatcher_.state());
}

}  // namespace
}  // namespace vek
