// Listening sockets and accepted connections: close-on-exec and non-blocking from the start (the
// program starts processes from other threads), and what accept reports when nothing waits.
#include "platform/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

namespace vek {
namespace {

using platform::Accepted;

// Port and address go in network byte order. Port 0 asks the kernel to pick a free one, which
// port_of reads back.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Two different calls: close-on-exec belongs to the descriptor (F_GETFD), non-blocking to the open
// socket behind it (F_GETFL).
void expect_cloexec_and_nonblocking(int fd) {
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

std::uint16_t port_of(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

TEST(TcpListener, DescriptorsAreCloseOnExecAndNonBlockingFromTheStart) {
  const sockaddr_in any_port = loopback(0);
  auto listener =
      platform::listen_tcp(reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port);
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();
  expect_cloexec_and_nonblocking(listener->get());

  // Returns at once because the listener doesn't block; a blocking one would hang the test here.
  EXPECT_EQ(platform::accept_connection(listener->get()).outcome, Accepted::Outcome::none_waiting);

  const sockaddr_in to = loopback(port_of(listener->get()));
  lyr::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Waits until the listener reports the connection, so that the accept below can't come too early
  // and see none_waiting.
  pollfd waiting{listener->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  auto accepted = platform::accept_connection(listener->get());
  ASSERT_EQ(accepted.outcome, Accepted::Outcome::connection) << accepted.error;
  // On Linux an accepted socket does not take these flags over from its listener, so they have to
  // be set for it separately.
  expect_cloexec_and_nonblocking(accepted.fd.get());
  // The family must be known before the address is read as an IPv4 one.
  ASSERT_EQ(accepted.peer.ss_family, AF_INET);
  const auto& from = reinterpret_cast<const sockaddr_in&>(accepted.peer);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(TcpListener, ATakenPortAndAFailedListenerSayWhy) {
  const sockaddr_in any_port = loopback(0);
  auto first = platform::listen_tcp(reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port);
  ASSERT_TRUE(first.ok());
  // The first listener stays open to the end of the test, so its port is in use.
  const sockaddr_in taken = loopback(port_of(first->get()));
  auto second = platform::listen_tcp(reinterpret_cast<const sockaddr*>(&taken), sizeof taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), lyr::ErrorKind::AddrInUse) << second.error().to_string();

  lyr::UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto accepted = platform::accept_connection(not_listening.get());
  EXPECT_EQ(accepted.outcome, Accepted::Outcome::failed);
  // The kernel refuses accept on a socket that never listened. That has to come back as a failure
  // with its errno, not as none_waiting.
  EXPECT_EQ(accepted.error, EINVAL);
}

}  // namespace
}  // namespace vek
