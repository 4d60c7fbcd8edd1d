// Folders and files of the desktop user, opened by root working for that user: what another
// user's links, folders and files may not make root do. Root plays every user with owned fixtures.
#include "user_files/user_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/other_user.hpp"

namespace vek {
namespace {

namespace fs = std::filesystem;
using namespace lyr::test;

// A fixture tree: home (the desktop user's), root-dir (root's, with a root-only file in it),
// shared (a sticky folder everyone may write, as /tmp).
class UserDirTest : public ::testing::Test {
 protected:
  // Giving files to other users takes root, so an ordinary run skips these tests instead of
  // failing them.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plays other users: needs root";
    ASSERT_TRUE(tmp_.valid());
    ASSERT_TRUE(make_dir(home_, kDesktopUid));
    ASSERT_TRUE(make_dir(root_dir_, 0));
    ASSERT_TRUE(make_root_only_file(secret_, "root only\n"));
    // 01777 lets everyone write, while the sticky bit keeps users from removing or renaming each
    // other's entries.
    ASSERT_TRUE(make_dir(shared_, 0, 01777));
  }

  DesktopUser user() const { return desktop_user(); }

  // Declared first, so it is in place before the folder and the paths are set up and is undone
  // after they are gone.
  ActingForDesktopUser acting_;
  TempDir tmp_;
  // These four are only names at first. SetUp creates what is behind them, once it is known that
  // the test runs as root.
  fs::path home_ = tmp_.path() / "home";
  fs::path root_dir_ = tmp_.path() / "root-dir";
  fs::path secret_ = root_dir_ / "secret";
  fs::path shared_ = tmp_.path() / "shared";
};

TEST_F(UserDirTest, TheDesktopUserComesFromPkexec) {
  EXPECT_EQ(user().uid, kDesktopUid);
  EXPECT_TRUE(user().root_for_other());
  // Root and the desktop user are trusted, a third user is not. The tables below apply this to
  // links and to the folders along a path. Being trusted does not make a folder a place to write:
  // the last one must also be the desktop user's own.
  EXPECT_TRUE(user().trusts(0));
  EXPECT_FALSE(user().trusts(kStrangerUid));
}

// One row of the table. The builder runs as root inside a fresh fixture, so it can give each piece
// to any owner before the folder is opened.
struct FolderCase {
  const char* name;
  // Builds the case under the fixture; returns the folder to open.
  std::function<fs::path(const fs::path& home, const fs::path& root_dir, const fs::path& shared)>
      build;
  // With Missing, absent folders along the path are made; with No, an absent folder is an error.
  UserDir::Create create;
  std::string refusal;  // empty: the folder is used
  // The name of the one folder that root may make and keep for itself directly inside a shared
  // folder. Left empty, there is no such exception.
  std::string_view own_folder = {};
};

class UserDirFolders : public UserDirTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(UserDirFolders, UseOnlyFoldersNoOtherUserCouldRedirect) {
  const auto& c = GetParam();
  // Everything has to be in place before open() runs, because open() judges the tree as it finds
  // it.
  const fs::path folder = c.build(home_, root_dir_, shared_);
  auto opened = UserDir::open(folder, user(), c.create, UserDir::Shared::Refused, c.own_folder);
  if (c.refusal.empty()) {
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  } else {
    ASSERT_FALSE(opened.ok()) << "used " << folder;
    // The message also holds the temporary path, which changes with each run, so only the telling
    // part is looked for.
    EXPECT_NE(opened.error().to_string().find(c.refusal), std::string::npos)
        << opened.error().to_string();
  }
  // Nothing was created in root's folder, whatever the case.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_dir_), fs::directory_iterator()), 1);
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, UserDirFolders,
                         ::testing::Values(
                             FolderCase{"users_own_folder",
                                        [](auto& home, auto&, auto&) {
                                          make_dir(home / "data", kDesktopUid);
                                          return home / "data";
                                        },
                                        UserDir::Create::No, ""},
                             FolderCase{"users_link_to_users_folder",
                                        [](auto& home, auto&, auto&) {
                                          make_dir(home / "elsewhere", kDesktopUid);
                                          // A link is no ground for refusal in itself: both the
                                          // link and the folder it leads to belong to the desktop
                                          // user.
                                          make_link(home / "elsewhere", home / "data", kDesktopUid);
                                          return home / "data";
                                        },
                                        UserDir::Create::No, ""},
                             FolderCase{"roots_link_is_followed",
                                        [](auto& home, auto& root_dir, auto&) {
                                          make_dir(home / "data", kDesktopUid);
                                          // The link lies outside the home and belongs to root,
                                          // who is trusted to choose its target.
                                          make_link(home / "data",
                                                    root_dir.parent_path() / "root-link", 0);
                                          return root_dir.parent_path() / "root-link";
                                        },
                                        UserDir::Create::No, ""},
                             FolderCase{"users_link_into_roots_folder",
                                        [](auto& home, auto& root_dir, auto&) {
                                          // The link is the user's own, but it leads root into a
                                          // folder the user has no right to. Followed, it would
                                          // let the user pick where root writes.
                                          make_link(root_dir, home / "logs", kDesktopUid);
                                          return home / "logs";
                                        },
                                        UserDir::Create::Missing, "but owned by uid 0"},
                             FolderCase{"users_link_into_roots_folder_to_create_in",
                                        [](auto& home, auto& root_dir, auto&) {
                                          // Only the link exists; app and logs would have to be
                                          // made behind it, in root's folder. The refusal has to
                                          // come before the first of them is created.
                                          make_link(root_dir, home / "share", kDesktopUid);
                                          return home / "share" / "app" / "logs";
                                        },
                                        UserDir::Create::Missing, "but owned by uid 0"},
                             FolderCase{"relative_link_climbing_into_roots_folder",
                                        [](auto& home, auto&, auto&) {
                                          // A relative target counts from the folder that holds
                                          // the link, here home, so ".." reaches the fixture's top
                                          // and root-dir from there.
                                          make_link("../root-dir", home / "logs", kDesktopUid);
                                          return home / "logs";
                                        },
                                        UserDir::Create::Missing, "but owned by uid 0"},
                             FolderCase{"strangers_link",
                                        [](auto& home, auto&, auto&) {
                                          make_dir(home / "elsewhere", kDesktopUid);
                                          // The target is the desktop user's own, so only the
                                          // owner of the link can give this case away. That owner
                                          // could point it elsewhere at any time.
                                          make_link(home / "elsewhere", home / "data",
                                                    kStrangerUid);
                                          return home / "data";
                                        },
                                        UserDir::Create::No, "is a link owned by uid 4242"},
                             FolderCase{"strangers_folder",
                                        [](auto& home, auto&, auto&) {
                                          make_dir(home / "data", kStrangerUid);
                                          return home / "data";
                                        },
                                        UserDir::Create::No, "is owned by uid 4242"},
                             FolderCase{"strangers_folder_on_the_way",
                                        [](auto& home, auto&, auto&) {
                                          make_dir(home / "share", kStrangerUid);
                                          // The last folder is in order, but whoever owns share
                                          // can rename data and put something else in its place.
                                          // Each folder on the way therefore has to pass, and the
                                          // message names the one that failed.
                                          make_dir(home / "share" / "data", kDesktopUid);
                                          return home / "share" / "data";
                                        },
                                        UserDir::Create::No, "share is owned by uid 4242"},
                             FolderCase{"group_writable_folder",
                                        [](auto& home, auto&, auto&) {
                                          // The owner is right but the group may write: mode 0775
                                          // has the group's write bit, so its members could
                                          // exchange the files inside.
                                          make_dir(home / "data", kDesktopUid, 0775);
                                          return home / "data";
                                        },
                                        UserDir::Create::No, "is writable by group or others"},
                             FolderCase{"world_writable_folder_on_the_way",
                                        [](auto& home, auto&, auto&) {
                                          // The final folder gets the helper's default mode, so
                                          // the refusal can only come from share, which anyone may
                                          // write to.
                                          make_dir(home / "share", kDesktopUid, 0777);
                                          make_dir(home / "share" / "data", kDesktopUid);
                                          return home / "share" / "data";
                                        },
                                        UserDir::Create::No,
                                        "share is writable by group or others"},
                             FolderCase{"users_folder_made_in_advance_in_a_shared_folder",
                                        [](auto&, auto&, auto& shared) {
                                          // Anyone can create a folder in a shared place before
                                          // root does. Its private mode 0700 does not help, since
                                          // what counts there is who owns it.
                                          make_dir(shared / "app", kDesktopUid, 0700);
                                          return shared / "app" / "logs";
                                        },
                                        UserDir::Create::Missing,
                                        "is in a shared folder and owned by uid 65534"},
                             FolderCase{"the_shared_folder_itself",
                                        [](auto&, auto&, auto& shared) { return shared; },
                                        UserDir::Create::No, "is writable by others"},
                             FolderCase{"a_file_on_the_way",
                                        [](auto& home, auto&, auto&) {
                                          // A plain file stands where a folder is needed, so the
                                          // system's own error is passed on and nothing is created
                                          // over it.
                                          write_file(home / "file", "x");
                                          return home / "file" / "logs";
                                        },
                                        UserDir::Create::Missing, "Not a directory"},
                             FolderCase{"missing_and_not_created",
                                        [](auto& home, auto&, auto&) { return home / "none"; },
                                        UserDir::Create::No, "No such file or directory"},
                             // The user names the folders: root writes only in the user's own.
                             FolderCase{
                                 "roots_folder",
                                 [](auto&, auto& root_dir, auto&) { return root_dir; },
                                 UserDir::Create::No,
                                 "root-dir is owned by uid 0, not the desktop user's (uid 65534)"},
                             FolderCase{"folder_to_create_in_roots_folder",
                                        [](auto&, auto& root_dir, auto&) {
                                          // Nothing is planted here: the path itself names root's
                                          // folder. Root could create x, but a user must not have
                                          // root do so on their behalf.
                                          return root_dir / "x" / "logs";
                                        },
                                        UserDir::Create::Missing,
                                        "root-dir is not the desktop user's (uid 65534): nothing "
                                        "is created in it"},
                             FolderCase{"roots_folder_in_the_users_folder",
                                        [](auto& home, auto&, auto&) {
                                          // Lying in the user's home does not make a folder the
                                          // user's: the owner of the last folder is what is
                                          // compared.
                                          make_dir(home / "data", 0);
                                          return home / "data";
                                        },
                                        UserDir::Create::No,
                                        "data is owned by uid 0, not the desktop user's"},
                             FolderCase{"users_folder_in_a_roots_folder",
                                        [](auto& home, auto&, auto&) {
                                          make_dir(home.parent_path() / "var" / "mine",
                                                   kDesktopUid);
                                          // var changes hands only after mine exists in it. The
                                          // case shows that a folder of root's may stand on the
                                          // way as long as the last one is the user's.
                                          give_to(home.parent_path() / "var", 0);
                                          return home.parent_path() / "var" / "mine";
                                        },
                                        UserDir::Create::No, ""},
                             FolderCase{"another_folder_to_create_in_a_shared_folder",
                                        [](auto&, auto&, auto& shared) {
                                          // The exception is for "app" alone, and this path asks
                                          // for another name, so the shared folder stays closed to
                                          // creation.
                                          return shared / "elsewhere" / "logs";
                                        },
                                        UserDir::Create::Missing,
                                        "shared is not the desktop user's (uid 65534): nothing is "
                                        "created in it",
                                        "app"},
                             FolderCase{"roots_other_folder_in_a_shared_folder",
                                        [](auto&, auto&, auto& shared) {
                                          // Root owns it and it is private, yet it is not the
                                          // folder named as root's own, so it is refused like any
                                          // other of root's folders.
                                          make_dir(shared / "elsewhere", 0, 0700);
                                          return shared / "elsewhere";
                                        },
                                        UserDir::Create::No,
                                        "elsewhere is owned by uid 0, not the desktop user's",
                                        "app"},
                             FolderCase{"roots_own_folder_open_to_others",
                                        [](auto&, auto&, auto& shared) {
                                          // The name fits, but 0755 lets others look inside.
                                          // Root's own folder in a shared place counts only while
                                          // it is closed to everyone else.
                                          make_dir(shared / "app", 0, 0755);
                                          return shared / "app";
                                        },
                                        UserDir::Create::No,
                                        "app is owned by uid 0, not the desktop user's", "app"},
                             FolderCase{
                                 "roots_own_folder_in_a_shared_folder",
                                 [](auto&, auto&, auto& shared) { return shared / "app" / "logs"; },
                                 UserDir::Create::Missing, "", "app"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UserDirTest, CreatedFoldersBelongToTheirParentsOwner) {
  // In the user's folder: the user's, as the user's own mkdir would make them.
  auto in_home = UserDir::open(home_ / "share" / "app" / "logs", user(), UserDir::Create::Missing);
  ASSERT_TRUE(in_home.ok()) << in_home.error().to_string();
  // Every level made on the way is checked, not only the last: a root-owned share in the middle
  // would shut the user out of their own tree.
  for (const auto& p :
       {home_ / "share", home_ / "share" / "app", home_ / "share" / "app" / "logs"}) {
    EXPECT_EQ(owner_of(p), kDesktopUid) << p;
    EXPECT_EQ(mode_of(p), 0755u) << p;
  }
  // In a shared folder: root's alone.
  auto in_shared = UserDir::open(shared_ / "app" / "logs", user(), UserDir::Create::Missing,
                                 UserDir::Shared::Refused, "app");
  ASSERT_TRUE(in_shared.ok()) << in_shared.error().to_string();
  EXPECT_EQ(owner_of(shared_ / "app"), 0u);
  // With 0700 no other user can enter app, so the logs folder below it is out of their reach
  // whatever its own mode.
  EXPECT_EQ(mode_of(shared_ / "app"), 0700u);
}

TEST_F(UserDirTest, PlainRootRunUsesAndCreatesRootsFolders) {
  const DesktopUser root;  // no desktop user but root: HOME=/root, no PKEXEC_UID
  ASSERT_FALSE(root.root_for_other());
  // The same folder that was refused in the table above. With no other user behind the run, root's
  // folders are the run's own.
  auto existing = UserDir::open(root_dir_, root, UserDir::Create::No);
  ASSERT_TRUE(existing.ok()) << existing.error().to_string();
  EXPECT_TRUE(existing->open_file("client.log", O_WRONLY | O_APPEND | O_CREAT).ok());
  auto created = UserDir::open(root_dir_ / "new" / "logs", root, UserDir::Create::Missing);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  EXPECT_EQ(owner_of(root_dir_ / "new" / "logs"), 0u);
}

// One row describes what stands at client.log before it is opened and which words the refusal must
// contain.
struct FileCase {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& secret)> build;
  std::string refusal;
};

class UserDirFiles : public UserDirTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UserDirFiles, OpenNeitherThroughLinksNorOtherNames) {
  const auto& c = GetParam();
  const fs::path folder = home_ / "logs";
  // The folder itself is in order, so open() on it succeeds and a later refusal can only be about
  // the file.
  ASSERT_TRUE(make_dir(folder, kDesktopUid));
  c.build(folder, secret_);
  auto dir = UserDir::open(folder, user(), UserDir::Create::No);
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  // Both ways of opening must refuse: writing could change the secret, reading could give it away.
  // For the FIFO they also show that the open returns, since a plain open of either kind waits for
  // a partner at the other end.
  for (const int flags : {O_WRONLY | O_APPEND | O_CREAT, O_RDONLY}) {
    auto file = dir->open_file("client.log", flags);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_NE(file.error().to_string().find(c.refusal), std::string::npos)
        << file.error().to_string();
  }
  // A refusal alone is not enough. Truncating, appending, or changing mode or owner through the
  // link before noticing it would show up here.
  EXPECT_EQ(read_text(secret_), "root only\n");
  EXPECT_EQ(mode_of(secret_), 0600u);
  EXPECT_EQ(owner_of(secret_), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UserDirFiles,
    ::testing::Values(
        FileCase{"symbolic_link_to_a_root_only_file",
                 [](auto& folder, auto& secret) {
                   // The link is the user's own, as it may be for folders. For the file itself no
                   // link is accepted, whoever owns it.
                   make_link(secret, folder / "client.log", kDesktopUid);
                 },
                 "client.log is a symbolic link"},
        FileCase{"hard_link_to_a_root_only_file",
                 [](auto& folder, auto& secret) {
                   // A second name for the same file, not a link that can be recognised by its
                   // type. Its owner is root, who is trusted, so the link count of 2 is what gives
                   // it away.
                   ASSERT_EQ(::link(secret.c_str(), (folder / "client.log").c_str()), 0);
                 },
                 "client.log has 2 links"},
        FileCase{"strangers_file",
                 [](auto& folder, auto&) {
                   write_file(folder / "client.log", "");
                   // The file lies in the user's own folder but belongs to a third user, who could
                   // go on reading or changing what root puts there.
                   give_to(folder / "client.log", kStrangerUid);
                 },
                 "client.log is owned by uid 4242"},
        FileCase{"fifo_that_would_hold_the_open",
                 [](auto& folder, auto&) {
                   // Without a process at the other end, an ordinary open of a FIFO blocks, and
                   // root would hang for as long as the user liked.
                   ASSERT_EQ(::mkfifo((folder / "client.log").c_str(), 0666), 0);
                 },
                 "client.log is not a regular file"},
        FileCase{"folder", [](auto& folder, auto&) { fs::create_directory(folder / "client.log"); },
                 "Is a directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UserDirTest, NewFilesBelongToTheUserAndTheFolderStaysUsable) {
  ASSERT_TRUE(make_dir(home_ / "logs", kDesktopUid));
  auto dir = UserDir::open(home_ / "logs", user(), UserDir::Create::No);
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  auto file = dir->open_file("client.log", O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  // Root created the file, so its owner had to be changed to the user, who could otherwise not
  // manage their own log.
  EXPECT_EQ(owner_of(home_ / "logs" / "client.log"), kDesktopUid);
  // The result pairs the generated name with the opened file, and the checks below use that name
  // to find it in the folder.
  auto temp = dir->create_unique(".settings.json.tmp-");
  ASSERT_TRUE(temp.ok()) << temp.error().to_string();
  EXPECT_EQ(owner_of(home_ / "logs" / temp->first), kDesktopUid);
  // Unlike the folders made in the home, a temporary file is closed to everyone but its owner from
  // the start.
  EXPECT_EQ(mode_of(home_ / "logs" / temp->first), 0600u);
  // A file root made earlier stays usable; the user's own file too.
  ASSERT_TRUE(write_file(home_ / "logs" / "old.log", "x"));
  EXPECT_TRUE(dir->open_file("old.log", O_RDONLY).ok());
  // The second call finds nothing left to remove and still succeeds, so callers can clean up
  // without checking first.
  ASSERT_TRUE(dir->remove("client.log").ok());
  EXPECT_TRUE(dir->remove("client.log").ok()) << "a missing file is no failure";
}

}  // namespace
}  // namespace vek
