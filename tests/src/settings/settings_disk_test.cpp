// Write failures on a real file system: a small tmpfs that fills up, and one mounted read-only.
// Mounting needs root; without it these cases are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings_store.hpp"
#include "temp_folder.hpp"
#include "util/unique_fd.hpp"

namespace vek {
namespace {

using nlohmann::json;
using test::read_file;

// Owns a temporary folder and the tmpfs mounted on it. Copying is off because two owners would
// both unmount and remove the same path.
class SmallTmpfs {
 public:
  SmallTmpfs() {
    std::string pattern = "/tmp/co_tmpfs_XXXXXX";
    // On failure path_ stays empty, which tells the destructor there is nothing to remove.
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    mounted_ =
        ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
  }
  ~SmallTmpfs() {
    // Unmounting comes first because a folder that is still a mount point cannot be removed.
    // MNT_DETACH lets it succeed even while a file there is open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }
  bool remount_read_only() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Writes a filler file until the file system is full.
  void fill() {
    lyr::UniqueFd fd(::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string chunk(4096, 'f');
    // Ends when a write returns an error or nothing, or at once if the file could not be opened.
    // At most sixteen such chunks fit into 64 KiB.
    while (fd && ::write(fd.get(), chunk.data(), chunk.size()) > 0) {
    }
  }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

std::size_t entry_count(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A store on a fresh small tmpfs, already holding one written value.
class SettingsDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's members are built before this runs, so without root the mount has already been
    // tried and failed; skipping comes before the check on it.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(fs.mounted());
    auto opened = SettingsStore::open(path);
    ASSERT_TRUE(opened.ok());
    store = std::move(*opened);
    ASSERT_TRUE(store->set("theme", "dark").ok());
  }

  // Declared first because path is built from it, and destroyed last, so the store is gone before
  // the unmount.
  SmallTmpfs fs;
  const std::filesystem::path path = fs.path() / "settings.json";
  std::optional<SettingsStore> store;
};

TEST_F(SettingsDisk, AFullDiskKeepsTheOldFileWholeAndReportsTheFailure) {
  ASSERT_TRUE(store->set("closeBehavior", "exit").ok());
  const std::string before = read_file(path);

  fs.fill();
  auto status = store->set("big", std::string(16 * 1024, 'x'));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to write settings file: " + path.string());
  EXPECT_NE(status.error().to_string().find("No space left on device"), std::string::npos)
      << status.error().to_string();
  EXPECT_EQ(read_file(path), before) << "the old settings survive whole";
  // The two entries are settings.json and the filler.
  EXPECT_EQ(entry_count(fs.path()), 2u) << "no temporary file is left behind";
  EXPECT_TRUE(store->get("big").has_value()) << "the value stays in memory";

  // Frees the space again. Setting only theme must also bring the earlier big value to disk, since
  // a write saves everything held in memory.
  std::filesystem::remove(fs.path() / "filler");
  ASSERT_TRUE(store->set("theme", "light").ok());
  const json written = json::parse(read_file(path));
  EXPECT_EQ(written["theme"], "light");
  EXPECT_EQ(written["big"].get<std::string>().size(), 16u * 1024);
}

TEST_F(SettingsDisk, AReadOnlyFolderFailsTheWriteButKeepsTheValue) {
  // Root is not stopped by permission bits, so a read-only mount is used to make its write fail.
  ASSERT_TRUE(fs.remount_read_only());
  auto status = store->set("theme", "light");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to write settings file: " + path.string());
  // Memory and disk differ after the failure: light in the store, dark in the file.
  EXPECT_EQ(store->get_string("theme"), "light");
  EXPECT_EQ(json::parse(read_file(path))["theme"], "dark");
}

}  // namespace
}  // namespace vek
