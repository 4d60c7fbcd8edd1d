#pragma once
// Reading back what the kernel holds for a socket: the oracle of the socket helper tests.

#include <fcntl.h>
#include <sys/socket.h>

#include <optional>

#include "util/socket_addr.hpp"

namespace lyr::test {

inline int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

inline std::optional<SocketAddr> local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

inline bool is_cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}
inline bool is_nonblocking(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

}  // namespace lyr::test
