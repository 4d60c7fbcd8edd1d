#include "settings/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/unique_fd.hpp"

namespace vek {
namespace {

lyr::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lyr::Error::from_errno(errno, "write temporary file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return lyr::ok();
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

lyr::Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  lyr::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return lyr::Error::from_errno(errno, "create temporary file");
  TempFile temp{pattern};

  struct stat old {};
  mode_t mode = 0644;
  if (::stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    // Run as administrator, keep the file the user's.
    if (::geteuid() == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return lyr::Error::from_errno(errno, "set owner of temporary file");
    }
  }
  if (::fchmod(fd.get(), mode) != 0)
    return lyr::Error::from_errno(errno, "set mode of temporary file");
  LYR_TRY(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return lyr::Error::from_errno(errno, "flush temporary file");
  if (::close(fd.release()) != 0) return lyr::Error::from_errno(errno, "close temporary file");
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return lyr::Error::from_errno(errno, "rename temporary file");
  }
  temp.keep = true;
  // The rename itself reaches the disk with the folder; some file systems refuse this, which
  // leaves the (already complete) rename as it is.
  lyr::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return lyr::ok();
}

}  // namespace vek
