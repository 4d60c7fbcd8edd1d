// settings.json in a folder of the desktop user's, opened by root working for that user (as after
// the administrator relaunch): a file or folder the user arranged must not let root read or
// replace a file the user could not, and what root writes stays the user's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "settings/settings_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_user.hpp"

namespace vek {
namespace {

namespace fs = std::filesystem;
using namespace lyr::test;
using nlohmann::json;

// Lays out a folder chain owned by the desktop user beside a root-owned folder with a secret file,
// so each test can set one against the other.
class SettingsOtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plays other users: needs root";
    ASSERT_TRUE(tmp_.valid());
    // Parents are listed before children, since each folder is made inside the one before it.
    for (const auto& dir : {home_, home_ / "data", data_}) ASSERT_TRUE(make_dir(dir, kDesktopUid));
    ASSERT_TRUE(make_dir(root_dir_, 0));
    ASSERT_TRUE(make_root_only_file(secret_, R"({"secret": "root only"})"));
  }

  // Declared before the temporary folder, so it is set up earlier and torn down later. The paths
  // below also depend on declaration order, each being built from a member above it.
  ActingForDesktopUser acting_;
  TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path data_ = home_ / "data" / "app";
  fs::path file_ = data_ / "settings.json";
  fs::path root_dir_ = tmp_.path() / "root-dir";
  fs::path secret_ = root_dir_ / "secret.json";
};

struct RefusedCase {
  const char* name;
  // Arranges the folder before the store is opened. It gets the user's empty data folder and the
  // path of the root-only file.
  std::function<void(const fs::path& data, const fs::path& secret)> build;
  // A fragment looked for in the full error text. The outermost message is the same for each case,
  // so only this shows that the intended check refused the file.
  std::string reason;
};

class SettingsRefused : public SettingsOtherUser,
                        public ::testing::WithParamInterface<RefusedCase> {};

// The refusal must show in three places: a failed open, its specific reason and a logged warning.
// The secret is read again at the end to show that the refused open did not change it.
TEST_P(SettingsRefused, FileIsTreatedAsUnreadableWithAWarning) {
  const auto& c = GetParam();
  c.build(data_, secret_);
  // Capturing starts after the case is built, so the lines come from the open alone.
  LogCapture log;
  auto store = SettingsStore::open(file_);
  ASSERT_FALSE(store.ok()) << "read " << json(store->values()).dump();
  EXPECT_EQ(store.error().message(), "failed to read settings file: " + file_.string());
  EXPECT_NE(store.error().to_string().find(c.reason), std::string::npos)
      << store.error().to_string();
  EXPECT_TRUE(log.contains("warning vek_desk_client_lib::settings: settings file " +
                           file_.string() + " is not used: "))
      << (log.lines().empty() ? "" : log.lines()[0]);
  EXPECT_EQ(read_text(secret_), R"({"secret": "root only"})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRefused,
    ::testing::Values(RefusedCase{"link_to_a_root_only_file",
                                  [](auto& data, auto& secret) {
                                    make_link(secret, data / "settings.json", kDesktopUid);
                                  },
                                  "settings.json is a symbolic link"},
                      RefusedCase{
                          "hard_link_to_a_root_only_file",
                          [](auto& data, auto& secret) {
                            // A hard link is not a symbolic link: it is the same file under a
                            // second name. What gives it away is the link count, which rises from
                            // 1 to 2.
                            ASSERT_EQ(::link(secret.c_str(), (data / "settings.json").c_str()), 0);
                          },
                          "settings.json has 2 links"},
                      RefusedCase{"a_strangers_file",
                                  [](auto& data, auto&) {
                                    // Written first and given away after, because a new file
                                    // belongs to the user who creates it, here root.
                                    write_file(data / "settings.json", "{}");
                                    give_to(data / "settings.json", kStrangerUid);
                                  },
                                  "settings.json is owned by uid 4242"},
                      RefusedCase{"data_folder_linked_into_roots_folder",
                                  [](auto& data, auto& secret) {
                                    // Works because the data folder is still empty. A link then
                                    // takes its place, so settings.json is an ordinary file and it
                                    // is the folder on the way to it that leads into root's.
                                    fs::remove(data);
                                    make_root_only_file(secret.parent_path() / "settings.json",
                                                        "{}");
                                    make_link(secret.parent_path(), data, kDesktopUid);
                                  },
                                  "but owned by uid 0"},
                      RefusedCase{"data_folder_of_roots",
                                  [](auto& data, auto&) {
                                    // The file is root's too, but a root-owned file in the user's
                                    // own folder is accepted in a later test, so here the folder's
                                    // owner decides.
                                    write_file(data / "settings.json", "{}");
                                    give_to(data, 0);
                                  },
                                  "app is owned by uid 0, not the desktop user's (uid 65534)"},
                      RefusedCase{"data_folder_others_may_write",
                                  [](auto& data, auto&) {
                                    ::chmod(data.c_str(), 0777);
                                    // The file itself is ordinary. The folder's 0777 mode is the
                                    // reason for refusal, since anyone could swap the file there.
                                    write_file(data / "settings.json", "{}");
                                  },
                                  "is writable by group or others"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SettingsOtherUser, RootWritesTheUsersFileForTheUser) {
  // Opening succeeds although there is no file yet; the first set() creates it.
  auto store = SettingsStore::open(file_);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  ASSERT_TRUE(store->set("theme", "dark").ok());
  EXPECT_EQ(owner_of(file_), kDesktopUid) << "the user's own later run must read and write it";
  EXPECT_EQ(mode_of(file_), 0644u);

  // The user puts a link to a root-only file in its place: the next write replaces the link and
  // leaves the target alone, and the file is still the user's.
  fs::remove(file_);
  // Planted after the store was opened, so this exercises the write path and not the check made on
  // opening.
  ASSERT_TRUE(make_link(secret_, file_, kDesktopUid));
  ASSERT_TRUE(store->set("theme", "light").ok());
  EXPECT_FALSE(fs::is_symlink(file_));
  EXPECT_EQ(owner_of(file_), kDesktopUid);
  // Only theme is there: the write comes from the values in memory and picks up nothing from the
  // file the link pointed to.
  EXPECT_EQ(json::parse(read_text(file_)), json({{"theme", "light"}}));
  EXPECT_EQ(read_text(secret_), R"({"secret": "root only"})");
  EXPECT_EQ(owner_of(secret_), 0u);
  // Still 0600 and root's, so neither the owner nor the 0644 mode given to the settings file was
  // applied through the link.
  EXPECT_EQ(mode_of(secret_), 0600u);
}

// Root's ownership of the file does not stop it from being read when the folder is the user's. The
// owner is checked after a set(), which must hand the file over.
TEST_F(SettingsOtherUser, AFileAnEarlierRootRunLeftRootsBecomesTheUsers) {
  ASSERT_TRUE(write_file(file_, R"({"theme": "dark"})"));
  ASSERT_EQ(owner_of(file_), 0u);
  auto store = SettingsStore::open(file_);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(store->get_string("theme"), "dark");
  ASSERT_TRUE(store->set("theme", "light").ok());
  EXPECT_EQ(owner_of(file_), kDesktopUid);
}

// Two levels, new and app, are missing here. Both must end up the user's, not just the innermost
// one, or the user could not manage the folders later.
TEST_F(SettingsOtherUser, MissingFoldersAreCreatedForTheUser) {
  const fs::path deeper = tmp_.path() / "home" / "data" / "new" / "app" / "settings.json";
  auto store = SettingsStore::open(deeper);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  ASSERT_TRUE(store->set("k", 1).ok());
  EXPECT_EQ(owner_of(deeper.parent_path()), kDesktopUid);
  EXPECT_EQ(owner_of(deeper.parent_path().parent_path()), kDesktopUid);
  EXPECT_EQ(owner_of(deeper), kDesktopUid);
}

}  // namespace
}  // namespace vek
