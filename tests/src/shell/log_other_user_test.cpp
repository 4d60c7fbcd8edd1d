// client.log in folders of the desktop user's and in the shared temporary folder, written by root
// working for that user (as after the administrator relaunch): a link, a second name or a folder
// made in advance by someone else must not let root write anywhere the user could not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "shell/log_dir.hpp"
#include "shell/log_sinks.hpp"
#include "tests/support/other_user.hpp"
#include "util/log.hpp"

namespace vek {
namespace {

namespace fs = std::filesystem;
using namespace lyr::test;

// The message only views its payload, so the text must outlive it. Passing record("t: " + ...)
// straight to log() works because the temporary string lives until the end of that statement.
spdlog::details::log_msg record(std::string_view payload) {
  return spdlog::details::log_msg(spdlog::source_loc{}, "lyr", spdlog::level::info, payload);
}

// Lays out the places a log path can lead to: the desktop user's home with an empty logs folder, a
// root folder holding a secret file, and a shared folder. The fallback folder is left out on
// purpose, so a test that ends up there also shows that it gets created with the right owner.
class LogOtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving folders to other uids takes root. A skip in SetUp also keeps the test body from
    // running.
    if (::geteuid() != 0) GTEST_SKIP() << "plays other users: needs root";
    ASSERT_TRUE(tmp_.valid());
    ASSERT_TRUE(make_dir(tmp_.path() / "home", kDesktopUid));
    ASSERT_TRUE(make_dir(logs_, kDesktopUid));
    ASSERT_TRUE(make_dir(root_dir_, 0));
    ASSERT_TRUE(make_root_only_file(secret_, "root only\n"));
    // World-writable with the sticky bit, like /tmp: anyone may add a name, but only the owner of
    // an entry, the owner of the folder or root may remove it.
    ASSERT_TRUE(make_dir(shared_, 0, 01777));
  }
  // Content, owner and mode are checked apart, since a write, a change of owner or a change of
  // mode through a link would each show in only one of them.
  void expect_secret_untouched() {
    EXPECT_EQ(read_text(secret_), "root only\n");
    EXPECT_EQ(owner_of(secret_), 0u);
    EXPECT_EQ(mode_of(secret_), 0600u);
  }

  // Members are built in this order and destroyed in reverse, so the desktop user is in force
  // before the folders exist and until they are gone.
  ActingForDesktopUser acting_;
  // Must stay above the paths, which are computed from it; likewise root_dir_ must stay above
  // secret_.
  TempDir tmp_;
  fs::path logs_ = tmp_.path() / "home" / "logs";
  fs::path fallback_ = tmp_.path() / "home" / "fallback";
  fs::path root_dir_ = tmp_.path() / "root-dir";
  fs::path secret_ = root_dir_ / "secret";
  fs::path shared_ = tmp_.path() / "shared";
};

struct CandidateCase {
  const char* name;
  // Arranges the first candidate; returns it.
  std::function<fs::path(const fs::path& logs, const fs::path& secret, const fs::path& shared)>
      build;
  // Only a part of the notice, looked for after the fixed prefix, so the rest of the wording may
  // change.
  std::string reason;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class LogCandidateRefused : public LogOtherUser,
                            public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(LogCandidateRefused, NextCandidateIsUsedAndTheNoticeSaysWhy) {
  const auto& c = GetParam();
  // The case changes the folders here, after SetUp has made them and before the choice looks at
  // them.
  const fs::path first = c.build(logs_, secret_, shared_);
  std::ostringstream notices;
  const auto chosen = choose_log_dir({first, fallback_}, notices);
  ASSERT_EQ(chosen, std::optional<fs::path>(fallback_)) << notices.str();
  const std::string text = notices.str();
  const std::string prefix = "failed to use log directory " + first.string() + ": ";
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the prefix.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  // One line means the fallback was taken without a complaint of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  // The program's logging, installed as start-up does it, writes nowhere but the fallback.
  install_program_logging(chosen);
  lyr::log::Logger("t").info("hello");
  // The sinks are removed before the files are read, so nothing is still logging to them.
  lyr::log::reset_sinks();
  expect_secret_untouched();
  EXPECT_NE(read_text(fallback_ / "client.log").find("[t][INFO] hello\n"), std::string::npos);
  // Root created both the folder and the file, yet they must belong to the user, who could not
  // manage them otherwise.
  EXPECT_EQ(owner_of(fallback_), kDesktopUid);
  EXPECT_EQ(owner_of(fallback_ / "client.log"), kDesktopUid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogCandidateRefused,
    ::testing::Values(CandidateCase{"client_log_linked_to_a_root_only_file",
                                    [](auto& logs, auto& secret, auto&) {
                                      // The folder itself is in order here, so the refusal has to
                                      // come from looking at client.log.
                                      make_link(secret, logs / "client.log", kDesktopUid);
                                      return logs;
                                    },
                                    "client.log is a symbolic link"},
                      CandidateCase{"client_log_hard_linked_to_a_root_only_file",
                                    [](auto& logs, auto& secret, auto&) {
                                      ::link(secret.c_str(), (logs / "client.log").c_str());
                                      // A hard link is an ordinary file to open, so refusing
                                      // symbolic links does not catch it; the link count of 2
                                      // gives it away.
                                      return logs;
                                    },
                                    "client.log has 2 links"},
                      CandidateCase{"log_folder_linked_into_roots_folder",
                                    [](auto& logs, auto& secret, auto&) {
                                      // The name must be free before the link can take it, and
                                      // fs::remove deletes a folder only when it is empty, as
                                      // SetUp leaves this one.
                                      fs::remove(logs);
                                      make_link(secret.parent_path(), logs, kDesktopUid);
                                      return logs;
                                    },
                                    "but owned by uid 0"},
                      CandidateCase{"temporary_folder_made_in_advance_by_the_user",
                                    [](auto&, auto&, auto& shared) {
                                      // Even the desktop user's own folder is refused here: inside
                                      // a shared folder only one that root made for itself will
                                      // do, while the same owner is accepted under home.
                                      make_dir(shared / "com.dorvani.tessaline", kDesktopUid, 0700);
                                      return shared / "com.dorvani.tessaline" / "logs";
                                    },
                                    "is in a shared folder and owned by uid 65534"},
                      CandidateCase{"temporary_folder_made_in_advance_by_a_stranger",
                                    [](auto&, auto&, auto& shared) {
                                      // Mode 0777 would let root write there without trouble, so
                                      // it is the owner, not a failed write, that must cause the
                                      // refusal.
                                      make_dir(shared / "com.dorvani.tessaline", kStrangerUid,
                                               0777);
                                      return shared / "com.dorvani.tessaline" / "logs";
                                    },
                                    "is owned by uid 4242"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Whose folder the log goes in: a root copy working for the desktop user writes only in the
// user's own folders (the user names them: VEK_CLIENT_LOG_DIR, XDG_DATA_HOME, HOME) and in the
// folder it keeps for itself in the shared temporary folder; a plain root run in root's too.
struct OwnerCase {
  const char* name;
  bool for_the_user;  // PKEXEC_UID names the desktop user; else a plain root run
  // Arranges the first candidate; returns it.
  std::function<fs::path(const fs::path& logs, const fs::path& root_dir, const fs::path& shared)>
      build;
  std::string refusal;  // empty: the first candidate is used
  // Not read when a refusal is expected, so those cases leave it at 0.
  uid_t log_owner = 0;  // of client.log when used
};

class LogFolderOwner : public LogOtherUser, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(LogFolderOwner, RootWritesOnlyInTheUsersOwnFolders) {
  const auto& c = GetParam();
  // Held in an optional so that it acts only in the plain root cases, and lives to the end of the
  // test so that the choice and the checks run under the same identity.
  std::optional<ActingForRootAlone> root_alone;
  if (!c.for_the_user) root_alone.emplace();
  const fs::path first = c.build(logs_, root_dir_, shared_);
  std::ostringstream notices;
  const auto chosen = choose_log_dir({first, fallback_}, notices);
  if (c.refusal.empty()) {
    ASSERT_EQ(chosen, std::optional<fs::path>(first)) << notices.str();
    EXPECT_EQ(owner_of(first / "client.log"), c.log_owner);
    // What follows applies to refused candidates only.
    return;
  }
  ASSERT_EQ(chosen, std::optional<fs::path>(fallback_)) << notices.str();
  const std::string text = notices.str();
  ASSERT_EQ(text.rfind("failed to use log directory " + first.string() + ": ", 0), 0u) << text;
  EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // Nothing was created in root's folders: only the secret and the folder the case made.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root_dir_),
                          fs::recursive_directory_iterator()),
            2);
  expect_secret_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFolderOwner,
    ::testing::Values(OwnerCase{"roots_folder_named_by_the_user", true,
                                [](auto&, auto& root_dir, auto&) {
                                  // The folder exists and root could write to it, so ownership
                                  // alone decides. The plain root case below uses the same layout
                                  // and is accepted.
                                  make_dir(root_dir / "x", 0);
                                  return root_dir / "x";
                                },
                                "/x is owned by uid 0, not the desktop user's (uid 65534)"},
                      OwnerCase{
                          "missing_folder_in_roots_folder", true,
                          [](auto&, auto& root_dir, auto&) {
                            make_dir(root_dir / "x", 0);
                            // "logs" is missing, so the check has to fall on its parent before
                            // anything is made. The test counts two entries under root's folder,
                            // the secret and "x"; a "logs" created too early would make it three.
                            return root_dir / "x" / "logs";
                          },
                          "/x is not the desktop user's (uid 65534): nothing is created in it"},
                      OwnerCase{"users_folder", true, [](auto& logs, auto&, auto&) { return logs; },
                                "", kDesktopUid},
                      OwnerCase{"own_folder_in_the_shared_folder", true,
                                [](auto&, auto&, auto& shared) {
                                  // Nothing is made in advance, so root creates the folder itself
                                  // and client.log stays root's, unlike in the user's home.
                                  return shared / "com.dorvani.tessaline" / "logs";
                                },
                                "", 0},
                      OwnerCase{"roots_folder_in_a_plain_root_run", false,
                                [](auto&, auto& root_dir, auto&) {
                                  make_dir(root_dir / "x", 0);
                                  return root_dir / "x";
                                },
                                "", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LogOtherUser, TemporaryFolderIsCreatedForRootAlone) {
  const fs::path candidate = shared_ / "com.dorvani.tessaline" / "logs";
  std::ostringstream notices;
  ASSERT_EQ(choose_log_dir({candidate}, notices), std::optional<fs::path>(candidate))
      << notices.str();
  // The parent is the entry that others can see in the shared folder. Owned by root with mode
  // 0700, it keeps them from placing anything on the way to client.log.
  EXPECT_EQ(owner_of(candidate.parent_path()), 0u);
  EXPECT_EQ(mode_of(candidate.parent_path()), 0700u);
}

TEST_F(LogOtherUser, FilesRootCreatesAreTheUsersAlsoAfterTheLimit) {
  std::ostringstream notices;
  ASSERT_TRUE(choose_log_dir({logs_}, notices).has_value()) << notices.str();
  EXPECT_EQ(owner_of(logs_ / "client.log"), kDesktopUid);
  // Removes the file the choice created, so that the sink has to create one itself and its owner
  // is tested too.
  fs::remove(logs_ / "client.log");

  KeepOneFileSink sink(logs_ / "client.log", 100);
  // The line is 33 bytes of stamp, target, level and line end plus 60 of text, 93 in all. That
  // fits the limit of 100; a second one would make 186, so the next record starts a new file.
  sink.log(record("t: " + std::string(60, 'a')));
  EXPECT_EQ(owner_of(logs_ / "client.log"), kDesktopUid);
  sink.log(record("t: " + std::string(60, 'b')));  // past the limit: a new file
  EXPECT_EQ(owner_of(logs_ / "client.log"), kDesktopUid);
  // The stamp, target and level hold no small "a", so finding one would mean that the first record
  // survived.
  EXPECT_EQ(read_text(logs_ / "client.log").find('a'), std::string::npos);
}

// Two sinks meet the link at different moments: `late` finds it in place when it is made, while
// `sink` already had the real file and meets it only when 93 + 93 bytes pass the limit.
TEST_F(LogOtherUser, SinkNeverWritesThroughALinkInTheFilesPlace) {
  // The file becomes a link while the program runs; the sink's next new file (after the limit)
  // must not follow it.
  KeepOneFileSink sink(logs_ / "client.log", 100);
  sink.log(record("t: " + std::string(60, 'a')));
  fs::remove(logs_ / "client.log");
  ASSERT_TRUE(make_link(secret_, logs_ / "client.log", kDesktopUid));
  KeepOneFileSink late(logs_ / "client.log", 100);
  late.log(record("t: injected"));
  sink.log(record("t: " + std::string(60, 'b')));
  expect_secret_untouched();
}

}  // namespace
}  // namespace vek
