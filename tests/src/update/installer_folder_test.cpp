// The updates folder as another local user could prepare it: a folder of theirs, a link, a
// folder open to others, a link planted at the installer's name. None of them may steer a write.

#include "update/installer_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "update_test_support.hpp"

namespace vek::update {
namespace {

using testing::TempFolder;

// Files are handed to this number, while commands run under the name `nobody`; both must mean the
// same account on the machine running the tests.
constexpr uid_t kNobody = 65534;

TEST(InstallerFolder, CreatesAPrivateFolderAndAcceptsItAgain) {
  TempFolder temp;
  const auto folder = temp.path() / "vek-updates";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  struct stat st {};
  // `lstat` describes the path itself, so a link here would not be mistaken for the folder it
  // leads to.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The mask drops the file type bits, which `st_mode` holds next to the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(ensure_private_folder(folder).ok());
}

TEST(InstallerFolder, RefusesFoldersAnotherUserCouldControl) {
  TempFolder temp;
  // The link's target is private and belongs to the current user, so the link itself is the only
  // ground for refusal.
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);

  const auto link = temp.path() / "link";
  std::filesystem::create_directory_symlink(elsewhere, link);
  // The umask can narrow the mode of a new folder, so the wide permissions are set explicitly
  // afterwards.
  const auto open_folder = temp.path() / "open";
  std::filesystem::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  const auto plain_file = temp.path() / "file";
  std::ofstream(plain_file) << "x";

  for (const auto& folder : {link, open_folder, plain_file}) {
    auto status = ensure_private_folder(folder);
    ASSERT_FALSE(status.ok()) << folder;
    EXPECT_EQ(status.error().message(), "failed to create update directory: " + folder.string());
    // Creating a file checks the folder by itself and does not rely on `ensure_private_folder`
    // having been called.
    EXPECT_FALSE(create_installer_file(folder, "x.dmg").ok());
  }

  // Only root may give a folder away, so other users skip this part and still run the rest. With
  // mode 0700, ownership alone explains the refusal.
  if (::geteuid() == 0) {
    const auto theirs = temp.path() / "theirs";
    std::filesystem::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(ensure_private_folder(theirs).ok());
  }
}

TEST(InstallerFolder, ALinkPlantedAtTheNameIsReplacedNotFollowed) {
  TempFolder temp;
  const auto folder = temp.path() / "vek-updates";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  const auto target = temp.path() / "victim";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, folder / "0.3.2-a.dmg");

  auto fd = create_installer_file(folder, "0.3.2-a.dmg");
  ASSERT_TRUE(fd.ok()) << fd.error().to_string();
  // The write is what tells the two outcomes apart: through a followed link, "victim" would now
  // hold "new" instead of "keep".
  ASSERT_EQ(::write(fd->get(), "new", 3), 3);
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "0.3.2-a.dmg"));
  std::ifstream victim(target);
  std::string content;
  victim >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(check_installer_file(folder / "0.3.2-a.dmg").ok());

  // A link in the installer's place later is refused at launch.
  std::filesystem::remove(folder / "0.3.2-a.dmg");
  // The target is an ordinary file, so the refusal shows that the check looks at the path and not
  // at what it leads to.
  std::filesystem::create_symlink(target, folder / "0.3.2-a.dmg");
  EXPECT_FALSE(check_installer_file(folder / "0.3.2-a.dmg").ok());
}

TEST(InstallerFolder, RefusesNamesThatAreNotOneComponent) {
  TempFolder temp;
  const auto folder = temp.path() / "vek-updates";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  // The first three name no file of their own, and the last would lead into a subfolder.
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto fd = create_installer_file(folder, name);
    ASSERT_FALSE(fd.ok()) << name;
    EXPECT_TRUE(fd.error().message().starts_with("failed to create installer file: "));
  }
}

TEST(InstallerFolder, MissingAncestorsAreCreatedAndAPassableFolderBecomesPrivateAgain) {
  TempFolder temp;
  const auto folder = temp.path() / "tmp" / "nested" / "vek-updates";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(folder.c_str(), 0711);  // as a launch leaves it
  // With 0711 others may pass through but not write, so the folder is tightened again; the 0777
  // folder above was refused instead.
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs `argv` as the named user; returns its exit code.
int run_as(const char* user, std::vector<std::string> argv) {
  // The `--` ends runuser's own options, so those of the command are passed on untouched. `argv`
  // is a copy, and the caller's list stays as it was.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", user, "--"});
  return lyr::test::run_tool(argv).exit_code;
}

class HandedInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    ::chmod(temp_.path().c_str(), 0755);  // as /tmp lets everyone reach the updates folder
    ASSERT_TRUE(ensure_private_folder(folder_).ok());
    auto fd = create_installer_file(folder_, "0.3.2-setup.deb");
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(::write(fd->get(), "installer", 9), 9);
  }
  // Members are initialised in the order of declaration, and both paths are built from `temp_`, so
  // it has to stay first.
  TempFolder temp_;
  const std::filesystem::path folder_ = temp_.path() / "vek-updates";
  const std::filesystem::path installer_ = folder_ / "0.3.2-setup.deb";
};

TEST_F(HandedInstaller, OnlyTheDesktopUserCanReadItAndNobodyCanListOrChangeTheFolder) {
  // Without this check before the handover, the later read would not prove that the handover
  // granted it.
  EXPECT_NE(run_as("nobody", {"/bin/cat", installer_.string()}), 0) << "readable before";
  ASSERT_TRUE(hand_installer_to(installer_, kNobody).ok());

  // `run_as` returns only the exit code, so the tool is called directly to compare the text it
  // read.
  EXPECT_EQ(lyr::test::run_tool(
                {"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/cat", installer_.string()})
                .out,
            "installer");
  // "sync" shares nobody's group: the group gives nothing.
  for (const char* other : {"sync", "daemon"}) {
    EXPECT_NE(run_as(other, {"/bin/cat", installer_.string()}), 0) << other;
  }
  EXPECT_NE(run_as("nobody", {"/bin/ls", folder_.string()}), 0);
  EXPECT_NE(run_as("nobody", {"/usr/bin/touch", (folder_ / "planted").string()}), 0);
  // Renaming changes the folder's entries, so the folder's permissions decide, even for the user
  // who may read the file.
  EXPECT_NE(run_as("nobody", {"/bin/mv", installer_.string(), (folder_ / "moved").string()}), 0);

  ASSERT_TRUE(take_installer_back(installer_).ok());
  EXPECT_NE(run_as("nobody", {"/bin/cat", installer_.string()}), 0);
  EXPECT_TRUE(check_installer_file(installer_).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HandedInstaller, NothingButTheInstallerItselfIsHandedOver) {
  const auto victim = temp_.path() / "victim";
  std::ofstream(victim) << "root's";
  const auto link = folder_ / "link.deb";
  std::filesystem::create_symlink(victim, link);
  // A hard link is a regular file to `lstat`, not a link. Both names share one owner and mode, so
  // handing over this name would hand over "victim" too.
  const auto second_name = folder_ / "second.deb";
  ASSERT_EQ(::link(victim.c_str(), second_name.c_str()), 0);

  for (const auto& path : {link, second_name, folder_ / "missing.deb"}) {
    EXPECT_FALSE(hand_installer_to(path, kNobody).ok()) << path;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a link's target was handed over";
  // The refused handovers must not leave the folder opened for others either.
  ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vek::update
