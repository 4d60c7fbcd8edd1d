// The update manager against a real HTTP server on loopback: version checks, downloads with
// their progress events and failures, a check that replaces the update mid-download, and the
// launch of the installer through a recording opener.

#include "update/update_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/testing/recording_emitter.hpp"
#include "tests/support/local_http_server.hpp"
#include "update/update_check.hpp"
#include "update_test_support.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using update::testing::RecordingOpener;
using update::testing::TempFolder;

// A pre-release on purpose: the tests can then offer the same number with an older label (alpha),
// an equal one and an unknown one (rc).
constexpr const char* kCurrent = "0.3.1-beta";

// A gate the server's body provider waits at until the test opens it.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot find it false and then miss the
  // notification. It is never reset: later waits return at once, and opening twice, as a test and
  // then TearDown do, has no further effect.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups and an open() that came first. The result is
    // ignored, so after 10 s the provider carries on even if nobody opened the gate, and a broken
    // test ends instead of hanging.
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Joins a scripted server, the manager under test, and recorders for events and opened files. A
// test sets the next answer with offer(), runs check() so that the manager learns of the update,
// and then downloads from one of the /files routes, each of which plays one kind of transfer.
// Handlers run on the server's threads, so the answer and the seen request values are shared under
// mutex_, while gate_ lets a test hold a transfer half-way.
class UpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/latest-version", [this](const httplib::Request& req, httplib::Response& res) {
      // Held while the answer is built, so a concurrent offer() cannot pair an old status with a
      // new body.
      std::lock_guard lock(mutex_);
      seen_platform_ = req.get_param_value("platform");
      seen_machine_code_ = req.get_header_value("X-Machine-Code");
      res.status = latest_status_;
      res.set_content(latest_body_, "application/json");
    });
    // 1000 bytes in pieces of 333, 333 and 334, a pause between them.
    s.Get("/files/sized.dmg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The provider is called again with the offset reached so far: 0
                                 // and 333 give 333 bytes, and 666 is no longer below 666, so the
                                 // last piece has 334 and the total is exactly 1000.
                                 const size_t piece = offset < 666 ? 333 : 334;
                                 const std::string bytes(piece, 'a');
                                 // Keeps the pieces apart on their way to the client. Arriving
                                 // together they could be read as one, and the exact list of
                                 // progress values the tests expect would no longer hold.
                                 std::this_thread::sleep_for(60ms);
                                 sink.write(bytes.data(), bytes.size());
                                 return true;
                               });
    });
    s.Get("/files/unsized", [](const httplib::Request&, httplib::Response& res) {
      // A chunked reply has no Content-Length, so the client cannot work out a percentage while it
      // reads.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         // Calls at offsets 0, 100 and 200 send 100 bytes each;
                                         // the one at 300 sends nothing and ends the body properly
                                         // with done().
                                         if (offset >= 300) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(30ms);
                                         sink.write(std::string(100, 'b').data(), 100);
                                         return true;
                                       });
    });
    s.Get("/files/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/files/sized.dmg");
    });
    // Half the promised body, then the connection closes.
    s.Get("/files/cut.dmg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Returning false aborts the transfer, so the client holds 500 of
                                 // the 1000 bytes the head promised.
                                 if (offset >= 500) return false;
                                 sink.write(std::string(500, 'c').data(), 500);
                                 return true;
                               });
    });
    // One byte of eight, then a wait for the test.
    s.Get("/files/held.dmg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(8, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The single byte produces a first progress event, which tells a
                                 // test that the transfer is under way. The next call, at offset
                                 // 1, blocks at the gate and then sends the other 7 of the 8
                                 // bytes.
                                 if (offset == 0) {
                                   sink.write("h", 1);
                                   return true;
                                 }
                                 gate_.wait();
                                 sink.write("eld-end", 7);
                                 return true;
                               });
    });
    // Comes after the routes are registered, so no request can meet a half-configured server.
    ASSERT_TRUE(server_.start());
  }

  void TearDown() override {
    // Opened before the server stops: a test may end with a provider still waiting, which would
    // otherwise sit out its 10 s during the shutdown.
    gate_.open();
    server_.stop();
  }

  // Also puts the status back to 200, which a failure case may have changed. Both arguments go
  // into the JSON unescaped, so they must not contain quotes or backslashes.
  void offer(const std::string& version, const std::string& path) {
    std::lock_guard lock(mutex_);
    latest_status_ = 200;
    latest_body_ = R"({"code":10000,"message":"ok","data":{"latest_version":")" + version +
                   R"(","download_url":")" + server_.url(path) + R"("}})";
  }

  UpdateCheckResponse check() {
    // The base URL ends in a slash here, while other calls pass it without one. Both forms have to
    // reach the /latest-version route.
    return update::run_update_check(manager_, server_.url("/"), std::string("c0ffee"), kCurrent);
  }

  // Checks that offer `version` at `path`, then downloads it.
  lyr::Status check_and_download(const std::string& version, const std::string& path) {
    offer(version, path);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a Status.
    EXPECT_TRUE(check().update_available);
    return manager_.download(events_);
  }

  // The payloads in the order they were emitted. The recorder keeps them across downloads, so a
  // test that looks at a second download clears it first.
  std::vector<int> progress() const {
    std::vector<int> out;
    for (const auto& p : events_.payloads("update-download-progress")) out.push_back(p.get<int>());
    return out;
  }

  lyr::test::LocalHttpServer server_;
  // Must stay above manager_: members are initialised in order of declaration, and the manager's
  // folder is built from this path.
  TempFolder temp_;
  // The fixture does not create this subfolder, so a successful download shows that the manager
  // does.
  UpdateManager manager_{temp_.path() / "vek-updates"};
  testing::RecordingEmitter events_;
  RecordingOpener opener_;
  Gate gate_;
  // Guards the four members below, which the server's threads and the test both use. It must not
  // be held during a check, whose handler takes it too.
  std::mutex mutex_;
  int latest_status_ = 200;
  std::string latest_body_;
  std::string seen_platform_, seen_machine_code_;
};

TEST_F(UpdateManagerTest, CheckOffersOnlyANewerVersion) {
  offer("0.3.2", "/files/sized.dmg");
  const auto found = check();
  // An offer fills in the version and the URL and leaves the last field, the error, empty.
  EXPECT_EQ(found, (UpdateCheckResponse{true, true, kCurrent, "0.3.2",
                                        server_.url("/files/sized.dmg"), std::nullopt}));
  {
    // The server's thread wrote these; the socket orders it, which the race checker cannot see.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_platform_, "macos");
    EXPECT_EQ(seen_machine_code_, "c0ffee");
  }
  EXPECT_TRUE(manager_.status().update_available);

  // The same version, an older label, an older number, a text that cannot be read because of its
  // "v" and so counts as 0.0.0, and an unknown label that ranks equal to beta. None of them is
  // newer.
  for (const char* not_newer : {"0.3.1-beta", "0.3.1-alpha", "0.3.0", "v9.9.9", "0.3.1-rc"}) {
    offer(not_newer, "/files/sized.dmg");
    EXPECT_EQ(check(), (UpdateCheckResponse{true, false, kCurrent, std::nullopt, std::nullopt,
                                            std::nullopt}))
        << not_newer;
    // A check that was answered withdraws the earlier offer of 0.3.2. A failed check, in the next
    // test, leaves the offer alone.
    EXPECT_FALSE(manager_.status().update_available);
  }
}

TEST_F(UpdateManagerTest, AFailedCheckAnswersItsTextAndChangesNothing) {
  offer("0.3.2", "/files/sized.dmg");
  // There has to be an offer first, otherwise "changes nothing" would only compare one empty state
  // with another.
  ASSERT_TRUE(check().update_available);
  const auto before = manager_.status();

  // Each row spoils one thing. Where a version is readable it is 9.0.0, so a check that overlooked
  // the fault would offer it. The last row has a perfect body under status 500: the status decides
  // before the body is read.
  const std::pair<std::pair<int, const char*>, const char*> cases[] = {
      {{200, "not json"}, "failed to parse latest version response"},
      {{200, "[]"}, "latest version response missing data field"},
      {{200, R"({"data":{"download_url":"x"}})"}, "latest version missing latest_version"},
      {{200, R"({"data":{"latest_version":1,"download_url":"x"}})"},
       "latest version missing latest_version"},
      {{200, R"({"data":{"latest_version":"9.0.0"}})"}, "latest version missing download_url"},
      {{500, R"({"data":{"latest_version":"9.0.0","download_url":"x"}})"},
       "latest version request failed"},
  };
  for (const auto& [reply, error] : cases) {
    {
      // The lock ends with this block. If it were still held in check() below, the handler would
      // wait for it and the request could not be answered.
      std::lock_guard lock(mutex_);
      latest_status_ = reply.first;
      latest_body_ = reply.second;
    }
    EXPECT_EQ(check(),
              (UpdateCheckResponse{false, false, kCurrent, std::nullopt, std::nullopt, error}))
        << reply.second;
    EXPECT_EQ(manager_.status(), before);
  }

  const auto unreachable = update::run_update_check(
      manager_, "http://127.0.0.1:" + std::to_string(lyr::test::unused_tcp_port()),
      std::string("c0ffee"), kCurrent);
  EXPECT_EQ(unreachable.error, "failed to request latest version");
  // The machine code arrives as a result that may hold an error. That error's text is handed on as
  // the check's own, although the server is up and could have answered.
  const auto no_code =
      update::run_update_check(manager_, server_.url(), lyr::Error("no code"), kCurrent);
  EXPECT_EQ(no_code.error, "no code");
  EXPECT_EQ(manager_.status(), before);
}

TEST_F(UpdateManagerTest, SizedDownloadReportsProgressInOrderAndLaunchesTheCheckedPath) {
  ASSERT_TRUE(check_and_download("0.3.2", "/files/sized.dmg").ok());
  // 333 of 1000 gives 33, 666 gives 66.6 and so 67, and the last piece gives 100. The second 100
  // is a closing event after the body is complete.
  EXPECT_EQ(progress(), (std::vector<int>{33, 67, 100, 100}));
  const auto path = manager_.downloaded_path();
  ASSERT_TRUE(path.has_value());
  // The file name is the version, a hyphen and the last part of the URL's path.
  EXPECT_EQ(*path, temp_.path() / "vek-updates" / "0.3.2-sized.dmg");
  EXPECT_EQ(std::filesystem::file_size(*path), 1000u);
  EXPECT_FALSE(manager_.downloading());

  ASSERT_TRUE(manager_.launch_installer(opener_).ok());
  // The opener gets the very path that downloaded_path() reported, and gets it once.
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{path->string()}));
}

TEST_F(UpdateManagerTest, UnsizedAndRedirectedDownloads) {
  ASSERT_TRUE(check_and_download("0.3.2", "/files/unsized").ok());
  // With no total there is nothing to report on the way, so only the closing 100 is sent. The
  // URL's last part has no extension, and the stored name gets .exe.
  EXPECT_EQ(progress(), (std::vector<int>{100}));
  EXPECT_EQ(manager_.downloaded_path(), temp_.path() / "vek-updates" / "0.3.2-unsized.exe");

  // Removes the 100 of the first download, which would otherwise stand in front of the values
  // compared below.
  events_.clear();
  ASSERT_TRUE(check_and_download("0.3.3", "/files/moved").ok());
  // The percentages follow the length given by the redirect's target, not by the redirect reply.
  EXPECT_EQ(progress(), (std::vector<int>{33, 67, 100, 100}));
  // Named after the URL the update gives, not the one redirected to.
  EXPECT_EQ(manager_.downloaded_path(), temp_.path() / "vek-updates" / "0.3.3-moved.exe");
  EXPECT_EQ(std::filesystem::file_size(*manager_.downloaded_path()), 1000u);
}

TEST_F(UpdateManagerTest, AFailedDownloadClearsTheFlagAndLeavesNoPartialFile) {
  auto cut = check_and_download("0.3.2", "/files/cut.dmg");
  ASSERT_FALSE(cut.ok());
  // The head was fine and 500 bytes arrived, so the failure belongs to reading. The two cases
  // below fail earlier and have their own texts: a 404 status, and no connection at all.
  EXPECT_EQ(cut.error().message(), "failed to read update chunk");
  EXPECT_FALSE(manager_.downloading());
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "vek-updates" / "0.3.2-cut.dmg"));
  EXPECT_EQ(manager_.launch_installer(opener_).error().message(), "没有已下载的更新安装包");

  // No route exists for this path, so the server answers 404.
  auto missing = check_and_download("0.3.2", "/files/none.dmg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "update download request failed");

  // offer() can only build URLs on the running server, so the dead address is handed to the
  // manager directly with record_check() after an ordinary check.
  offer("0.3.2", "/files/x.dmg");
  ASSERT_TRUE(check().update_available);
  // A download URL on a port nothing listens on.
  manager_.record_check(UpdateInfoPayload{
      kCurrent, "0.3.2",
      "http://127.0.0.1:" + std::to_string(lyr::test::unused_tcp_port()) + "/x.dmg"});
  EXPECT_EQ(manager_.download(events_).error().message(), "failed to start update download");

  // The next download is not refused.
  EXPECT_TRUE(check_and_download("0.3.2", "/files/sized.dmg").ok());
  // The refused launch above must not have reached the opener, and a finished download does not
  // open anything by itself.
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(UpdateManagerTest, ADownloadPastItsTimeLimitFailsWhileStreaming) {
  offer("0.3.2", "/files/held.dmg");
  ASSERT_TRUE(check().update_available);
  // The gate stays shut until TearDown, so the first byte arrives and the other seven do not come
  // within 400 ms. The limit therefore has to cover the body, not just the wait for the head.
  auto slow = manager_.download(events_, 400ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "failed to read update chunk");
  EXPECT_FALSE(manager_.downloading());
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "vek-updates" / "0.3.2-held.dmg"));
}

TEST_F(UpdateManagerTest, RefusalsBeforeAndDuringADownload) {
  // No check has run yet, so there is neither an update to fetch nor an installer to open.
  EXPECT_EQ(manager_.download(events_).error().message(), "没有可用的更新");
  EXPECT_EQ(manager_.launch_installer(opener_).error().message(), "没有已下载的更新安装包");

  offer("0.3.2", "/files/held.dmg");
  ASSERT_TRUE(check().update_available);
  // Written by the downloader thread and read only after join(), which orders the two without a
  // lock.
  lyr::Status first = lyr::ok();
  std::thread downloader([&] { first = manager_.download(events_); });
  // The first event proves that the download is running and held at the gate. Without this wait
  // the refusals below could be asked for before it had begun.
  ASSERT_TRUE(events_.wait_for_count("update-download-progress", 1, 5s));
  EXPECT_EQ(manager_.download(events_).error().message(), "更新已在下载中");
  EXPECT_EQ(manager_.launch_installer(opener_).error().message(), "更新仍在下载中");
  // Has to precede join(): the downloader is waiting for bytes that the closed gate holds back.
  gate_.open();
  downloader.join();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // 1 of 8 bytes is 12.5 %, rounded away from zero.
  EXPECT_EQ(progress(), (std::vector<int>{13, 100, 100}));
}

TEST_F(UpdateManagerTest, ACheckThatChangesTheUpdateMidDownloadVoidsIt) {
  offer("0.3.2", "/files/held.dmg");
  ASSERT_TRUE(check().update_available);
  lyr::Status result = lyr::ok();
  std::thread downloader([&] { result = manager_.download(events_); });
  ASSERT_TRUE(events_.wait_for_count("update-download-progress", 1, 5s));
  // Replaces the update while the old transfer is held. Only after this check is the gate opened,
  // so the old body arrives in full and is refused because of the changed update, not because of a
  // broken transfer.
  offer("0.3.3", "/files/sized.dmg");
  ASSERT_TRUE(check().update_available);
  gate_.open();
  downloader.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "更新信息已变化，请重新下载最新版本");
  // Neither the finished file nor its path survives, so the installer of 0.3.2 cannot be launched
  // under the offer of 0.3.3.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "vek-updates" / "0.3.2-held.dmg"));
  EXPECT_FALSE(manager_.downloaded_path().has_value());
  EXPECT_FALSE(manager_.downloading());
}

TEST_F(UpdateManagerTest, ChecksKeepOrForgetTheDownloadedInstaller) {
  ASSERT_TRUE(check_and_download("0.3.2", "/files/sized.dmg").ok());
  const auto path = *manager_.downloaded_path();

  // The same version at the same URL is no change, so the finished download is kept and need not
  // be fetched again.
  offer("0.3.2", "/files/sized.dmg");
  ASSERT_TRUE(check().update_available);
  EXPECT_EQ(manager_.downloaded_path(), path);

  offer("0.3.3", "/files/sized.dmg");
  ASSERT_TRUE(check().update_available);
  EXPECT_FALSE(manager_.downloaded_path().has_value());
  // The manager forgets the path but leaves the old file on disk.
  EXPECT_TRUE(std::filesystem::exists(path));

  ASSERT_TRUE(check_and_download("0.3.3", "/files/sized.dmg").ok());
  // Older than the running version, so the offer is withdrawn, and the installer downloaded for it
  // can no longer be launched.
  offer("0.3.0", "/files/sized.dmg");
  EXPECT_FALSE(check().update_available);
  EXPECT_EQ(manager_.launch_installer(opener_).error().message(), "没有已下载的更新安装包");
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(UpdateManagerTest, LaunchRefusesAReplacedInstallerAndReportsAnOpenerFailure) {
  ASSERT_TRUE(check_and_download("0.3.2", "/files/sized.dmg").ok());
  const auto path = *manager_.downloaded_path();

  // The recording opener notes the target before it fails, so this attempt leaves an entry. It is
  // cleared below so that the final emptiness check speaks only for the refused launches.
  opener_.fail = true;
  auto failed = manager_.launch_installer(opener_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to open installer: " + path.string());
  opener_.opened.clear();

  const auto elsewhere = temp_.path() / "elsewhere.dmg";
  // The temporary stream closes at the end of the statement, so the content is written before the
  // link is made.
  std::ofstream(elsewhere) << "not the installer";
  std::filesystem::remove(path);
  // The path now leads to an existing regular file. A test for existence that follows links would
  // pass, so the link itself has to be noticed.
  std::filesystem::create_symlink(elsewhere, path);
  auto replaced = manager_.launch_installer(opener_);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "更新安装包不存在，请重新下载更新: " + path.string());
  // Removes the link and not its target. A path with nothing behind it gets the same refusal as a
  // replaced one.
  std::filesystem::remove(path);
  EXPECT_EQ(manager_.launch_installer(opener_).error().message(),
            "更新安装包不存在，请重新下载更新: " + path.string());
  EXPECT_TRUE(opener_.opened.empty());
}

}  // namespace
}  // namespace vek
