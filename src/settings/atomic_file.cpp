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
  const UserDir& folder;
  std::string name;
  bool keep = false;
  ~TempFile() {
    if (!keep) (void)folder.remove(name);
  }
};

}  // namespace

lyr::Status replace_file_contents(const UserDir& folder, std::string_view name,
                                  std::string_view bytes) {
  auto created = folder.create_unique("." + std::string(name) + ".tmp-");
  if (!created) return std::move(created).error().context("create temporary file");
  auto& [temp_name, fd] = *created;
  TempFile temp{folder, temp_name};

  mode_t mode = 0644;
  const auto old = folder.entry(name);
  if (old && S_ISREG(old->st_mode) && old->st_nlink == 1 && folder.user().trusts(old->st_uid)) {
    mode = old->st_mode & 07777;
    // Run as administrator, keep the file whoever's it was; in the desktop user's own folder it
    // is the user's (the temporary file already is), also when an earlier root run left it root's.
    if (::geteuid() == 0 && !folder.gives_to_user() &&
        ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
      return lyr::Error::from_errno(errno, "set owner of temporary file");
    }
  }
  if (::fchmod(fd.get(), mode) != 0)
    return lyr::Error::from_errno(errno, "set mode of temporary file");
  LYR_TRY(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return lyr::Error::from_errno(errno, "flush temporary file");
  if (::close(fd.release()) != 0) return lyr::Error::from_errno(errno, "close temporary file");
  // The rename replaces a link or other entry in the file's place; it never writes through it.
  auto renamed = folder.rename(temp.name, name);
  if (!renamed) return std::move(renamed).error().context("rename temporary file");
  temp.keep = true;
  // The rename itself reaches the disk with the folder; some file systems refuse this, which
  // leaves the (already complete) rename as it is.
  (void)::fsync(folder.fd());
  return lyr::ok();
}

}  // namespace vek
