/*
 * Walks a path from "/" with an open descriptor for each folder reached, judging the owner and
 * mode of what was really opened, then works on entries relative to the last folder. UserDir::open
 * keeps the folders as a stack and the names still to visit as a queue, into which a link feeds
 * its target. Small check functions hold the rules for entering a folder, creating in it and
 * ending in it. The descriptor, owner and shared flag found by the walk then steer the file
 * operations, so the path is not looked up again.
 */
#include "user_files/user_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace vek {
namespace fs = std::filesystem;
namespace {

// Ends a loop of links: two that point at each other raise the count until the walk fails with
// ELOOP.
constexpr int kMaxLinks = 40;
// O_NOFOLLOW makes the open fail on a link, so that UserDir::open can look at the link's owner
// before following it by hand.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder reached on the walk.
struct Step {
  // Pins the folder itself: renaming or replacing it on disk does not change where later openat
  // calls act.
  lyr::UniqueFd fd;
  struct stat st {};
  fs::path path;
  // Root's own folder directly inside a shared folder, or a folder of root's below one.
  bool roots_own = false;
  // Root-owned, sticky and writable by everyone: a shared temporary folder.
  bool shared() const {
    return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  }
};

std::string owner_text(const DesktopUser& user) {
  return "the desktop user's (uid " + std::to_string(user.uid) + ")";
}

lyr::Error refused(const fs::path& path, const std::string& why) {
  return lyr::Error(path.string() + " " + why);
}

lyr::Error os_error(int err) {
  // Absent or blocked by a file: the path does not exist as a folder.
  const auto kind =
      err == ENOENT || err == ENOTDIR ? lyr::ErrorKind::NotFound : lyr::ErrorKind::Other;
  return lyr::Error(std::strerror(err), kind);
}

// Drops the root, "." and the empty part after a trailing slash, so "/var//log/" gives "var",
// "log". A ".." is kept for the walk to resolve.
std::deque<std::string> components(const fs::path& path) {
  std::deque<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "/" || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// A name with a slash, or "..", would take the *at calls out of the open folder.
bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The checks of a folder reached from `parent`, before it joins the walk.
lyr::Status check_folder(const Step& parent, const Step& here, const DesktopUser& user) {
  if (!user.trusts(here.st.st_uid)) {
    return refused(here.path, "is owned by uid " + std::to_string(here.st.st_uid));
  }
  // Anyone may make a folder in a shared one in advance; only root can make a root-owned one.
  if (parent.shared() && here.st.st_uid != ::geteuid() && here.st.st_uid != 0) {
    return refused(here.path,
                   "is in a shared folder and owned by uid " + std::to_string(here.st.st_uid));
  }
  // Mode 0775 is refused, while a root-owned 1777 passes: there the sticky bit keeps users from
  // renaming or deleting one another's entries.
  if ((here.st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !here.shared()) {
    return refused(here.path, "is writable by group or others");
  }
  return lyr::ok();
}

// Root working for another user creates a folder only where that user could.
lyr::Status check_may_create_in(const Step& parent, const std::string& name,
                                const DesktopUser& user, std::string_view own_folder) {
  // When the process is not root working for someone else, the kernel's own permission checks
  // decide whether mkdirat succeeds.
  if (!user.root_for_other() || parent.st.st_uid == user.uid || parent.roots_own) return lyr::ok();
  if (parent.shared() && !own_folder.empty() && name == own_folder) return lyr::ok();
  return refused(parent.path, "is not " + owner_text(user) + ": nothing is created in it");
}

// The mark passes down: below a folder that has it, a root-owned folder gets it whatever its name.
// The first one needs the caller's name and a mode closed to group and others, so 0700 counts and
// 0755 does not.
bool is_roots_own(const Step& parent, const Step& here, const std::string& name,
                  std::string_view own_folder) {
  if (here.st.st_uid != 0) return false;
  if (parent.roots_own) return true;
  return parent.shared() && !own_folder.empty() && name == own_folder &&
         (here.st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// After a user's link, root only creates in and uses that user's own folders.
lyr::Status check_link_owner(const Step& step, std::optional<uid_t> link_owner) {
  // Applied to a folder about to be created in and to the final one, not to those in between, so a
  // user's link may still lead through root's "/home" to the user's own folder.
  if (link_owner && step.st.st_uid != *link_owner) {
    return refused(step.path, "is reached through a link of uid " + std::to_string(*link_owner) +
                                  " but owned by uid " + std::to_string(step.st.st_uid));
  }
  return lyr::ok();
}

lyr::Result<std::string> read_link(int dir_fd, const std::string& name) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return os_error(errno);
  // readlinkat cuts a long target short without an error, so a completely filled buffer is treated
  // as too long. It also adds no terminating null, hence the string built from n.
  if (static_cast<std::size_t>(n) >= buffer.size()) return os_error(ENAMETOOLONG);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Acts on the descriptor, so no name can be swapped in between. What lies in a folder not owned by
// the desktop user keeps its owner, and a gid of -1 leaves the group as it is.
lyr::Status give(int fd, const DesktopUser& user, uid_t folder_owner) {
  if (!user.root_for_other() || folder_owner != user.uid) return lyr::ok();
  if (::fchown(fd, user.uid, user.gid) != 0) {
    return lyr::Error::from_errno(errno, "give the new file to uid " + std::to_string(user.uid));
  }
  return lyr::ok();
}

}  // namespace

lyr::Result<UserDir> UserDir::open(const fs::path& path, const DesktopUser& user, Create create,
                                   Shared shared, std::string_view own_folder) {
  if (path.empty()) return os_error(ENOENT);
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    absolute = fs::current_path(ec) / path;
    if (ec) return lyr::Error(ec.message());
  }
  std::vector<Step> walk;
  Step root;
  root.fd.reset(::open("/", kDirFlags));
  if (!root.fd || ::fstat(root.fd.get(), &root.st) != 0) return os_error(errno);
  root.path = "/";
  if (!user.trusts(root.st.st_uid)) return refused("/", "is not owned by root");
  walk.push_back(std::move(root));

  // Normalizing removes ".." from the caller's path by text alone: "/a/b/../c" is walked as "/a/c"
  // and b is not opened.
  std::deque<std::string> pending = components(absolute.lexically_normal());
  std::optional<uid_t> link_owner;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    // Comes from link targets, which are not normalized. Popping returns to the folder actually
    // walked through, and at "/" the walk stays put.
    if (name == "..") {
      if (walk.size() > 1) walk.pop_back();
      continue;
    }
    // Refers into walk, so it holds until the resize or push_back below; both come after its last
    // use.
    const Step& parent = walk.back();
    Step here;
    here.path = parent.path / name;
    here.fd.reset(::openat(parent.fd.get(), name.c_str(), kDirFlags));
    if (!here.fd) {
      // Saved at once, because the fstatat below may overwrite errno.
      const int err = errno;
      struct stat entry {};
      if (err == ENOENT) {
        if (create == Create::No) return os_error(ENOENT);
        LYR_TRY(check_link_owner(parent, link_owner));
        LYR_TRY(check_may_create_in(parent, name, user, own_folder));
        const mode_t mode = parent.shared() ? 0700 : 0755;
        const bool made = ::mkdirat(parent.fd.get(), name.c_str(), mode) == 0;
        // EEXIST means another process made the folder first: it is then opened and checked like
        // one that was found, and not given away.
        if (!made && errno != EEXIST) return os_error(errno);
        here.fd.reset(::openat(parent.fd.get(), name.c_str(), kDirFlags));
        if (!here.fd) return os_error(errno);
        // Must come before the fstat below. Otherwise the new folder would still show uid 0, and
        // the ownership check at the end would refuse it.
        if (made) LYR_TRY(give(here.fd.get(), user, parent.st.st_uid));
      } else if ((err == ELOOP || err == ENOTDIR) &&
                 ::fstatat(parent.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(entry.st_mode)) {
        if (entry.st_uid != 0) {
          if (entry.st_uid != user.uid) {
            return refused(here.path, "is a link owned by uid " + std::to_string(entry.st_uid));
          }
          // Stays set for the rest of the walk, even if a link of root's follows. Root's links do
          // not set it.
          link_owner = entry.st_uid;
        }
        if (++links > kMaxLinks) return os_error(ELOOP);
        LYR_TRY_ASSIGN(const std::string target, read_link(parent.fd.get(), name));
        // An absolute target starts again from "/"; a relative one goes on from the folder that
        // holds the link.
        if (fs::path(target).is_absolute()) walk.resize(1);
        auto more = components(fs::path(target));
        // The target goes ahead of the names still waiting: for "/var/run/app" with run linked to
        // "/run", the queue "app" becomes "run", "app" and the walk restarts at "/".
        pending.insert(pending.begin(), more.begin(), more.end());
        continue;
      } else {
        return os_error(err);
      }
    }
    if (::fstat(here.fd.get(), &here.st) != 0) return os_error(errno);
    LYR_TRY(check_folder(parent, here, user));
    here.roots_own = is_roots_own(parent, here, name, own_folder);
    walk.push_back(std::move(here));
  }
  Step& last = walk.back();
  if (last.shared() && shared == Shared::Refused) {
    return refused(last.path, "is writable by others");
  }
  LYR_TRY(check_link_owner(last, link_owner));
  const bool shared_itself = last.shared() && shared == Shared::Allowed;
  // Root's folders may be passed through but not ended in: a root copy working for uid 1000 is
  // refused "/etc", yet may use root's own marked folder or a shared one the caller allowed.
  if (user.root_for_other() && last.st.st_uid != user.uid && !last.roots_own && !shared_itself) {
    return refused(last.path, "is owned by uid " + std::to_string(last.st.st_uid) + ", not " +
                                  owner_text(user));
  }
  return UserDir(std::move(last.fd), path, user, last.st.st_uid, last.shared());
}

lyr::Result<lyr::UniqueFd> UserDir::open_file(std::string_view name_view, int flags,
                                              mode_t mode) const {
  // O_TRUNC would empty an existing file during the open, before the owner and link checks below
  // could refuse it.
  if (!single_component(name_view) || (flags & O_TRUNC) != 0) {
    return lyr::Error("not a file name: " + std::string(name_view), lyr::ErrorKind::InvalidInput);
  }
  const std::string name(name_view);
  const fs::path full = path_ / name;
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  const int base = (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  lyr::UniqueFd fd;
  bool created = false;
  // The look and the open are two steps, so the entry may vanish (ENOENT) or appear (EEXIST)
  // between them. Both lead to another look, three in all.
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    struct stat before {};
    if (::fstatat(fd_.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(before.st_mode)) return refused(full, "is a symbolic link");
      if (S_ISDIR(before.st_mode)) return lyr::Error(std::strerror(EISDIR));
      if (!S_ISREG(before.st_mode)) return refused(full, "is not a regular file");
      fd.reset(::openat(fd_.get(), name.c_str(), base));
    } else if (errno != ENOENT) {
      return os_error(errno);
    } else if ((flags & O_CREAT) != 0) {
      // With O_EXCL a success proves that this call made the file, which is what allows giving it
      // away below.
      fd.reset(::openat(fd_.get(), name.c_str(), base | O_CREAT | O_EXCL, mode));
      created = fd.valid();
    } else {
      return os_error(ENOENT);
    }
    // Replaced between the look and the open: look again.
    if (!fd && errno != ENOENT && errno != EEXIST) {
      if (errno == ELOOP) return refused(full, "is a symbolic link");
      return os_error(errno);
    }
  }
  if (!fd) return os_error(ENOENT);
  struct stat st {};
  // The look above went by name; this one describes the file really opened, so its type is tested
  // again.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return lyr::Error(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refused(full, "is not a regular file");
  if (!user_.trusts(st.st_uid)) {
    return refused(full, "is owned by uid " + std::to_string(st.st_uid));
  }
  // Stricter than the test above: in a shared folder a root copy refuses even the desktop user's
  // file, and a user's copy refuses root's.
  if (shared_ && st.st_uid != ::geteuid()) {
    return refused(full, "is in a shared folder and owned by uid " + std::to_string(st.st_uid));
  }
  // A second hard link would make this another name for a file elsewhere, which writing here would
  // change. A count of 0 means it was deleted meanwhile.
  if (st.st_nlink != 1) return refused(full, "has " + std::to_string(st.st_nlink) + " links");
  if (created) LYR_TRY(give_new_file(fd.get()));
  // Non-blocking mode served the open alone; the caller gets a blocking descriptor.
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags >= 0) (void)::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK);
  return fd;
}

lyr::Result<std::pair<std::string, lyr::UniqueFd>> UserDir::create_unique(
    std::string_view prefix) const {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  // Both bounds are inclusive and sizeof counts the terminating null: 62 letters make 63 bytes, so
  // the indexes run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[pick(random)]);
    lyr::UniqueFd fd(::openat(fd_.get(), name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      LYR_TRY(give_new_file(fd.get()));
      return std::make_pair(std::move(name), std::move(fd));
    }
    // A name already taken leads to another draw, up to 100; other errors would not go away with a
    // new name.
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

// An unusable name or a failed lookup also gives none, so none is no proof that the entry is
// absent.
std::optional<struct stat> UserDir::entry(std::string_view name) const {
  struct stat st {};
  if (!single_component(name) ||
      ::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

lyr::Status UserDir::remove(std::string_view name) const {
  if (!single_component(name)) return lyr::Error("not a file name", lyr::ErrorKind::InvalidInput);
  // Unlinks the entry itself: a link goes and its target stays, and with flags 0 a folder is an
  // error.
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  return lyr::ok();
}

lyr::Status UserDir::rename(std::string_view from, std::string_view to) const {
  if (!single_component(from) || !single_component(to)) {
    return lyr::Error("not a file name", lyr::ErrorKind::InvalidInput);
  }
  // An existing target is replaced in one step, so a reader sees the old file or the new one.
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) {
    return os_error(errno);
  }
  return lyr::ok();
}

lyr::Status UserDir::give_new_file(int file_fd) const {
  return give(file_fd, user_, owner_);
}

}  // namespace vek
