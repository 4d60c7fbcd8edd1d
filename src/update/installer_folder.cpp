#include "update/installer_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vek::update {

namespace {

lyr::Status check_private(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return lyr::Error("not a folder");
  if (st.st_uid != ::geteuid()) return lyr::Error("owned by another user");
  if ((st.st_mode & 077) != 0) return lyr::Error("open to other users");
  return lyr::ok();
}

// Opens the checked folder without following a link and checks the opened folder again, so a
// folder swapped in between is noticed.
lyr::Result<lyr::UniqueFd> open_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return lyr::Error::from_errno(errno, "lstat");
  LYR_TRY(check_private(st));
  lyr::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return lyr::Error::from_errno(errno, "open folder");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return lyr::Error::from_errno(errno, "fstat");
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return lyr::Error("folder changed while it was opened");
  }
  LYR_TRY(check_private(opened));
  return fd;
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
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(lyr::Error::from_errno(errno, "mkdir"));
  }
  auto fd = open_private_folder(folder);
  if (!fd.ok()) return fail(std::move(fd).error());
  return lyr::ok();
}

lyr::Result<lyr::UniqueFd> create_installer_file(const std::filesystem::path& folder,
                                                 std::string_view name) {
  const std::string file_name(name);
  const auto fail = [&](lyr::Error cause) {
    return std::move(cause).context(
        fmt::format("failed to create installer file: {}", (folder / file_name).string()));
  };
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
  lyr::UniqueFd file(::openat(dir->get(), file_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(lyr::Error::from_errno(errno, "open"));
  return file;
}

lyr::Status check_installer_file(const std::filesystem::path& path) {
  LYR_TRY(open_private_folder(path.parent_path()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return lyr::Error::from_errno(errno, "lstat");
  if (!S_ISREG(st.st_mode)) return lyr::Error("not a regular file");
  if (st.st_uid != ::geteuid()) return lyr::Error("owned by another user");
  return lyr::ok();
}

}  // namespace vek::update
