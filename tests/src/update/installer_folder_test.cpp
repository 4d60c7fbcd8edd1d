// The updates folder as another local user could prepare it: a folder of theirs, a link, a
// folder open to others, a link planted at the installer's name. None of them may steer a write.

#include "update/installer_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "update_test_support.hpp"

namespace vek::update {
namespace {

using testing::TempFolder;

constexpr uid_t kNobody = 65534;

TEST(InstallerFolder, CreatesAPrivateFolderAndAcceptsItAgain) {
  TempFolder temp;
  const auto folder = temp.path() / "vek-updates";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(ensure_private_folder(folder).ok());
}

TEST(InstallerFolder, RefusesFoldersAnotherUserCouldControl) {
  TempFolder temp;
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);

  const auto link = temp.path() / "link";
  std::filesystem::create_directory_symlink(elsewhere, link);
  const auto open_folder = temp.path() / "open";
  std::filesystem::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  const auto plain_file = temp.path() / "file";
  std::ofstream(plain_file) << "x";

  for (const auto& folder : {link, open_folder, plain_file}) {
    auto status = ensure_private_folder(folder);
    ASSERT_FALSE(status.ok()) << folder;
    EXPECT_EQ(status.error().message(), "failed to create update directory: " + folder.string());
    EXPECT_FALSE(create_installer_file(folder, "x.dmg").ok());
  }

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
  ASSERT_EQ(::write(fd->get(), "new", 3), 3);
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "0.3.2-a.dmg"));
  std::ifstream victim(target);
  std::string content;
  victim >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(check_installer_file(folder / "0.3.2-a.dmg").ok());

  // A link in the installer's place later is refused at launch.
  std::filesystem::remove(folder / "0.3.2-a.dmg");
  std::filesystem::create_symlink(target, folder / "0.3.2-a.dmg");
  EXPECT_FALSE(check_installer_file(folder / "0.3.2-a.dmg").ok());
}

TEST(InstallerFolder, RefusesNamesThatAreNotOneComponent) {
  TempFolder temp;
  const auto folder = temp.path() / "vek-updates";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto fd = create_installer_file(folder, name);
    ASSERT_FALSE(fd.ok()) << name;
    EXPECT_TRUE(fd.error().message().starts_with("failed to create installer file: "));
  }
}

}  // namespace
}  // namespace vek::update
