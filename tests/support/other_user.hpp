#pragma once
// Playing the desktop user and another local user in tests that run as root: the process acts
// for uid 65534 ("nobody") as a copy relaunched through pkexec does (PKEXEC_UID), and fixtures are
// handed to that user, to a stranger, or kept root-only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/program_runner.hpp"

namespace lyr::test {

inline constexpr uid_t kDesktopUid = 65534;  // nobody
inline constexpr gid_t kDesktopGid = 65534;  // nogroup
inline constexpr uid_t kStrangerUid = 4242;  // no such user needed: only the owner matters

// While it lives, root works for kDesktopUid as after an administrator relaunch.
class ActingForDesktopUser {
 public:
  ActingForDesktopUser() {
    if (const char* old = std::getenv("PKEXEC_UID")) old_ = old;
    ::setenv("PKEXEC_UID", std::to_string(kDesktopUid).c_str(), 1);
  }
  ~ActingForDesktopUser() {
    if (old_) {
      ::setenv("PKEXEC_UID", old_->c_str(), 1);
    } else {
      ::unsetenv("PKEXEC_UID");
    }
  }
  ActingForDesktopUser(const ActingForDesktopUser&) = delete;
  ActingForDesktopUser& operator=(const ActingForDesktopUser&) = delete;

 private:
  std::optional<std::string> old_;
};

// While it lives, root works for itself alone, as a plain root run (HOME=/root) does: neither
// PKEXEC_UID nor SUDO_UID is set.
class ActingForRootAlone {
 public:
  ActingForRootAlone() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (const char* old = std::getenv(kNames[i])) old_[i] = old;
      ::unsetenv(kNames[i]);
    }
  }
  ~ActingForRootAlone() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (old_[i]) ::setenv(kNames[i], old_[i]->c_str(), 1);
    }
  }
  ActingForRootAlone(const ActingForRootAlone&) = delete;
  ActingForRootAlone& operator=(const ActingForRootAlone&) = delete;

 private:
  static constexpr std::array<const char*, 2> kNames{"PKEXEC_UID", "SUDO_UID"};
  std::array<std::optional<std::string>, 2> old_;
};

// Owner of the entry itself (a link is not followed).
inline bool give_to(const std::filesystem::path& path, uid_t uid, gid_t gid = kDesktopGid) {
  return ::lchown(path.c_str(), uid, gid) == 0;
}

inline bool make_dir(const std::filesystem::path& path, uid_t uid, mode_t mode = 0755) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && give_to(path, uid) && ::chmod(path.c_str(), mode) == 0;
}

inline bool make_link(const std::filesystem::path& target, const std::filesystem::path& link,
                      uid_t uid) {
  return ::symlink(target.c_str(), link.c_str()) == 0 && give_to(link, uid);
}

// A file only root may read or write.
inline bool make_root_only_file(const std::filesystem::path& path, const std::string& content) {
  return write_file(path, content) && ::chown(path.c_str(), 0, 0) == 0 &&
         ::chmod(path.c_str(), 0600) == 0;
}

inline uid_t owner_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace lyr::test
