#pragma once
// A folder the program keeps files in for the desktop user (the log folder, the application data
// folder, the relaunch log's folder), opened once by walking its path from "/" one component at
// a time, so that a path another user controls never leads root somewhere that user could not
// write:
// - every folder on the way is owned by root or the desktop user and writable by nobody else;
//   a root-owned folder with the sticky bit (a shared temporary folder such as /tmp) may be
//   passed through, and a folder directly inside one must be root's or this process's own user's
//   (for a root copy: root's alone, never one another user made in advance);
// - a link is followed when root owns it, or when the desktop user owns it and it leads to a
//   folder of that user's own (never into a root-owned folder to use or to create in);
// - missing folders are created when asked (rwx for the owner, r-x for the rest at most; rwx for
//   the owner only inside a shared folder).
// When root works for another desktop user, the user names these folders (HOME, XDG_DATA_HOME,
// VEK_CLIENT_LOG_DIR come from the user's session), so root only writes where the user could:
// the folder itself must be the desktop user's, and a folder is created only inside one of the
// user's. Root's folders are passed through on the way, never written in; the one exception is
// root's own folder directly inside a shared temporary folder (named by the caller, closed to
// everyone else, so nobody else can have made it) and what lies below it.
// Files are then opened relative to the open folder, never through a link, and only when they are
// regular files with a single name owned by root or the desktop user. Whatever a root copy creates
// in a folder of the desktop user's is given to that user, so the user's own later run can use it.
// A refusal is an error that says why; a path that does not exist gives ErrorKind::NotFound.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "user_files/desktop_user.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace vek {

class UserDir {
 public:
  enum class Create { No, Missing };
  // Allowed: the folder itself may be a shared temporary folder; its files must then be this
  // process's own user's.
  enum class Shared { Refused, Allowed };

  // `own_folder`: the name of root's own folder in a shared temporary folder (see above); empty:
  // none.
  static lyr::Result<UserDir> open(const std::filesystem::path& path, const DesktopUser& user,
                                   Create create, Shared shared = Shared::Refused,
                                   std::string_view own_folder = {});

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  const DesktopUser& user() const { return user_; }
  // True when root works for the desktop user and this folder is that user's: what is written
  // here is given to the user.
  bool gives_to_user() const { return user_.root_for_other() && owner_ == user_.uid; }

  // Opens `name` (one component) with `flags` (O_RDONLY, or O_WRONLY/O_RDWR with O_APPEND and
  // O_CREAT; never O_TRUNC) after the checks above.
  lyr::Result<lyr::UniqueFd> open_file(std::string_view name, int flags, mode_t mode = 0666) const;
  // Creates a new file "<prefix>XXXXXX" (random letters) exclusively, open for reading and
  // writing; mode 0600.
  lyr::Result<std::pair<std::string, lyr::UniqueFd>> create_unique(std::string_view prefix) const;
  // The entry itself (a link is not followed); none when absent.
  std::optional<struct stat> entry(std::string_view name) const;
  // A missing entry is no failure.
  lyr::Status remove(std::string_view name) const;
  lyr::Status rename(std::string_view from, std::string_view to) const;
  // Gives a file this folder created to the owner it should have (see above).
  lyr::Status give_new_file(int file_fd) const;

 private:
  UserDir(lyr::UniqueFd fd, std::filesystem::path path, DesktopUser user, uid_t owner, bool shared)
      : fd_(std::move(fd)), path_(std::move(path)), user_(user), owner_(owner), shared_(shared) {}

  lyr::UniqueFd fd_;
  std::filesystem::path path_;
  DesktopUser user_;
  uid_t owner_;
  bool shared_;
};

}  // namespace vek
