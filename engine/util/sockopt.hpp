/*
 * Thin wrappers over socket and fcntl calls that turn a failure into an Error built from errno and
 * a label. The descriptor passed in is borrowed and stays open.
 */
#pragma once
// Small descriptor operations the socket users share.

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include "util/result.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr {

inline Status set_int_option(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Error::from_errno(errno, what);
  }
  return {};
}

inline Result<SocketAddr> local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::from_errno(errno, "local_addr");
  }
  const auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!addr) return Error("local_addr: unknown address family", ErrorKind::InvalidData);
  return *addr;
}

// A close-on-exec duplicate sharing the socket (and its non-blocking flag).
inline Result<UniqueFd> duplicate_fd(int fd) {
  // The flag is set in the same call that makes the copy, so a program started from another thread
  // cannot inherit it in between.
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return Error::from_errno(errno, "dup");
  return dup;
}

inline Status set_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::from_errno(errno, "set_nonblocking");
  }
  return {};
}

}  // namespace lyr
