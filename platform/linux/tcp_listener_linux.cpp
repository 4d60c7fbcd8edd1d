// Listening sockets and accepted connections on Linux: the flags are given when the descriptor is
// made (socket() and accept4() with SOCK_CLOEXEC | SOCK_NONBLOCK), never set afterwards.
#include <cerrno>

#include "platform/tcp_listener.hpp"

namespace vek::platform {

lyr::Result<lyr::UniqueFd> listen_tcp(const sockaddr* address, socklen_t length) {
  lyr::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return lyr::Error::from_errno(errno, "");
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), address, length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return lyr::Error::from_errno(errno, "");
  }
  return fd;
}

Accepted accept_connection(int listener) {
  Accepted accepted;
  socklen_t length = sizeof accepted.peer;
  accepted.fd.reset(::accept4(listener, reinterpret_cast<sockaddr*>(&accepted.peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (accepted.fd) {
    accepted.outcome = Accepted::Outcome::connection;
    return accepted;
  }
  accepted.error = errno;
  switch (accepted.error) {
    case EAGAIN:  // also EWOULDBLOCK
      accepted.outcome = Accepted::Outcome::none_waiting;
      break;
    // Errors of the one connection: the next may be fine.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      accepted.outcome = Accepted::Outcome::connection_lost;
      break;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      accepted.outcome = Accepted::Outcome::out_of_resources;
      break;
    default:
      accepted.outcome = Accepted::Outcome::failed;
  }
  return accepted;
}

}  // namespace vek::platform
