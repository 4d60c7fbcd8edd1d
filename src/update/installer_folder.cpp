/*
 * Keeps installers in a folder that only the effective user can write to, working on open
 * descriptors where a path could be swapped between check and use. `ensure_private_folder` has to
 * run before `create_installer_file`, which refuses a folder still passable from a launch.
 * `hand_installer_to` and `take_installer_back` are a pair: both open the installer through
 * `open_installer` and differ in the owner, folder mode and strictness they ask for. No state is
 * held between calls; owners and modes on disk carry it.
 */
#include "update/installer_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vek::update {

namespace {

// What others may do with the folder: nothing, or (while an installer is handed over) pass
// through it to a name they know.
enum class Others { none, pass_through };

// The mask lists the permission bits that must be clear. Mode 0711 gives 0711 & 066 = 0 and passes
// with `pass_through`, but 0711 & 077 = 011 is refused with `none`.
lyr::Status check_private(const struct stat& st, Others others) {
  if (!S_ISDIR(st.st_mode)) return lyr::Error("not a folder");
  if (st.st_uid != ::geteuid()) return lyr::Error("owned by another user");
  const mode_t refused = others == Others::none ? 077 : 066;
  if ((st.st_mode & refused) != 0) return lyr::Error("open to other users");
  return lyr::ok();
}

// Opens the checked folder without following a link and checks the opened folder again, so a
// folder swapped in between is noticed.
lyr::Result<lyr::UniqueFd> open_private_folder(const std::filesystem::path& folder,
                                               Others others = Others::none) {
  // lstat describes a link itself rather than its target, so a link to a folder fails the S_ISDIR
  // test.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return lyr::Error::from_errno(errno, "lstat");
  LYR_TRY(check_private(st, others));
  lyr::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return lyr::Error::from_errno(errno, "open folder");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return lyr::Error::from_errno(errno, "fstat");
  // Device and inode number together identify the folder, so another one put at the same path
  // shows up here.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return lyr::Error("folder changed while it was opened");
  }
  // The same folder may have had its owner or mode changed since the lstat, so both are judged
  // again.
  LYR_TRY(check_private(opened, others));
  return fd;
}

struct OpenedInstaller {
  lyr::UniqueFd folder;
  lyr::UniqueFd file;
};

// The installer opened inside its folder without following a link, a regular file with one name.
lyr::Result<OpenedInstaller> open_installer(const std::filesystem::path& path, Others others) {
  OpenedInstaller opened;
  // The folder's descriptor is kept so that openat looks the name up in the checked folder, even
  // if its path is renamed meanwhile.
  LYR_TRY_ASSIGN(opened.folder, open_private_folder(path.parent_path(), others));
  const std::string name = path.filename().string();
  // O_NONBLOCK keeps a FIFO of this name from blocking the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; the type is only known after fstat.
  opened.file = lyr::UniqueFd(::openat(opened.folder.get(), name.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.file) return lyr::Error::from_errno(errno, "open installer");
  struct stat st {};
  if (::fstat(opened.file.get(), &st) != 0) return lyr::Error::from_errno(errno, "fstat");
  if (!S_ISREG(st.st_mode)) return lyr::Error("not a regular file");
  // A hard link shares the inode, so a change of owner would also reach the file under its other
  // name.
  if (st.st_nlink != 1) return lyr::Error("the installer has another name");
  return opened;
}

// The file gets its owner and mode before the folder's mode changes, so on a handover the folder
// becomes passable only once the file is 0600.
lyr::Status set_owner_and_modes(const OpenedInstaller& opened, uid_t owner, mode_t folder_mode) {
  // The group stays ours: only the owner's bits open the file.
  if (::fchown(opened.file.get(), owner, static_cast<gid_t>(-1)) != 0) {
    return lyr::Error::from_errno(errno, "fchown installer");
  }
  if (::fchmod(opened.file.get(), 0600) != 0) return lyr::Error::from_errno(errno, "fchmod");
  if (::fchmod(opened.folder.get(), folder_mode) != 0) {
    return lyr::Error::from_errno(errno, "fchmod folder");
  }
  return lyr::ok();
}

}  // namespace

std::filesystem::path default_updates_folder() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "vek-updates";
}

lyr::Status ensure_private_folder(const std::filesystem::path& folder) {
  const auto fail = [&](lyr::Error cause) {
    return std::move(cause).context(
        fmt::format("failed to create update directory: {}", folder.string()));
  };
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return fail(lyr::Error::from_errno(ec.value(), "create parent folders"));
  }
  // EEXIST is accepted for whatever has this name; the open below decides whether it is a folder
  // of ours.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(lyr::Error::from_errno(errno, "mkdir"));
  }
  // `pass_through` is needed because a folder left at 0711 by a launch would fail the stricter
  // check before fchmod could restore it.
  auto fd = open_private_folder(folder, Others::pass_through);
  if (!fd.ok()) return fail(std::move(fd).error());
  if (::fchmod(fd->get(), 0700) != 0) return fail(lyr::Error::from_errno(errno, "fchmod"));
  return lyr::ok();
}

lyr::Result<lyr::UniqueFd> create_installer_file(const std::filesystem::path& folder,
                                                 std::string_view name) {
  const std::string file_name(name);
  const auto fail = [&](lyr::Error cause) {
    return std::move(cause).context(
        fmt::format("failed to create installer file: {}", (folder / file_name).string()));
  };
  // The name must stay one entry of the folder: "a/b" or ".." would lead openat elsewhere.
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name == "." ||
      file_name == "..") {
    return fail(lyr::Error("not a single file name", lyr::ErrorKind::InvalidInput));
  }
  auto dir = open_private_folder(folder);
  if (!dir.ok()) return fail(std::move(dir).error());
  // A later download of the same name replaces the file: remove it, then create anew.
  if (::unlinkat(dir->get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(lyr::Error::from_errno(errno, "unlink"));
  }
  // With O_EXCL the open fails if anything, even a link, took the name after the unlink.
  lyr::UniqueFd file(::openat(dir->get(), file_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(lyr::Error::from_errno(errno, "open"));
  return file;
}

lyr::Status check_installer_file(const std::filesystem::path& path) {
  // This uses the strict check, so a folder still at 0711 from an earlier handover is refused.
  LYR_TRY(open_private_folder(path.parent_path()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return lyr::Error::from_errno(errno, "lstat");
  if (!S_ISREG(st.st_mode)) return lyr::Error("not a regular file");
  if (st.st_uid != ::geteuid()) return lyr::Error("owned by another user");
  return lyr::ok();
}

lyr::Status hand_installer_to(const std::filesystem::path& path, uid_t user) {
  LYR_TRY_ASSIGN(auto opened, open_installer(path, Others::none));
  struct stat st {};
  if (::fstat(opened.file.get(), &st) != 0) return lyr::Error::from_errno(errno, "fstat");
  // `open_installer` leaves the owner unchecked because on the way back the file belongs to the
  // other user; here it must still be ours.
  if (st.st_uid != ::geteuid()) return lyr::Error("owned by another user");
  return set_owner_and_modes(opened, user, 0711);
}

lyr::Status take_installer_back(const std::filesystem::path& path) {
  LYR_TRY_ASSIGN(auto opened, open_installer(path, Others::pass_through));
  return set_owner_and_modes(opened, ::geteuid(), 0700);
}

}  // namespace vek::update
