/*
 * Checks the socket helpers on loopback, without root: the options each new socket carries, the
 * address it is bound to and the errors and log lines a failure produces. Sockets are inspected
 * from outside through getsockopt-style helpers and local_addr, and LogCapture objects are scoped
 * so that each one sees a single step. Failed binds are also checked for leaked descriptors by
 * comparing the lowest free number before and after.
 */
#include "util/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include "socket_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::channel {
namespace {

using test::int_option;
using test::local_addr;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
SocketAddr addr(const char* text) {
  return *SocketAddr::parse(text);
}

TEST(LocalInterface, DebugText) {
  EXPECT_EQ(LocalInterface{}.to_string(), "LocalInterface { index: 0 }");
  // The largest 32-bit index must print as an unsigned number, not as -1.
  EXPECT_EQ(fmt::format("{}", LocalInterface{4294967295u}), "LocalInterface { index: 4294967295 }");
}

struct V4TieCase {
  // Also becomes the test's name suffix, so it may hold only letters, digits and underscores.
  const char* name;
  std::uint32_t index;
  bool warns;
};

// Index 0 must not touch the option; an index the kernel refuses warns and the socket is still
// bound. A real index is covered in the namespace tests. (The kernel takes any non-negative index
// without checking it exists, so only one beyond INT_MAX fails.)
class BindV4Tie : public ::testing::TestWithParam<V4TieCase> {};

TEST_P(BindV4Tie, UdpAndTcp) {
  const auto& c = GetParam();
  // Doubled braces are fmt's escape for literal ones. The text stops before the system's error
  // description, so it is matched as a part of the line.
  const std::string warn = fmt::format(
      "warning lyr::channel::socket: set_ip_unicast_if bind_device_by_index_v4 LocalInterface {{ "
      "index: {} }}: SO_BINDTOIFINDEX: ",
      c.index);
  {
    test::LogCapture logs;
    auto udp = bind_udp(addr("127.0.0.1:0"), LocalInterface{c.index});
    ASSERT_TRUE(udp.ok()) << udp.error().to_string();
    // Zero is right for both rows: index 0 leaves the option alone, and a refused index leaves the
    // kernel's default in place.
    EXPECT_EQ(int_option(udp->get(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
    const auto bound = local_addr(udp->get());
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->ip_string(), "127.0.0.1");
    // Port 0 was requested, so a nonzero port shows that the bind took place and the kernel chose
    // one.
    EXPECT_NE(bound->port(), 0);
    EXPECT_TRUE(test::is_cloexec(udp->get()));
    EXPECT_TRUE(test::is_nonblocking(udp->get()));
    EXPECT_EQ(logs.contains(warn), c.warns);
    EXPECT_EQ(logs.lines().size(), c.warns ? 1u : 0u);
  }
  {
    // A fresh capture, so the warning from the UDP half cannot satisfy the TCP check.
    test::LogCapture logs;
    auto tcp = create_tcp0(true, 0, LocalInterface{c.index});
    ASSERT_TRUE(tcp.ok()) << tcp.error().to_string();
    EXPECT_EQ(int_option(tcp->get(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
    EXPECT_EQ(logs.contains(warn), c.warns);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BindV4Tie,
                         ::testing::Values(V4TieCase{"none", 0, false},
                                           V4TieCase{"bogus", 0xFFFFFFFFu, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A socket bound to a specific IPv6 address is IPv6-only whatever the option says, so the flag is
// seen at work on an IPv4-mapped loopback address: only a dual-stack socket can bind it.
const char* const kMapped = "[::ffff:127.0.0.1]:0";

TEST(BindUdpV6, IsIpv6OnlyByDefault) {
  test::LogCapture logs;
  // No interface is tied for IPv6, whatever index is given.
  auto sock = bind_udp(addr("[::1]:0"), LocalInterface{0xFFFFFFFFu});
  ASSERT_TRUE(sock.ok()) << sock.error().to_string();
  EXPECT_EQ(int_option(sock->get(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(int_option(sock->get(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  EXPECT_TRUE(test::is_cloexec(sock->get()));
  EXPECT_TRUE(test::is_nonblocking(sock->get()));
  EXPECT_TRUE(logs.lines().empty());

  auto mapped = bind_udp(addr(kMapped), {});
  ASSERT_FALSE(mapped.ok());
  // Compared with the printed form of the parsed address, as that can differ from the literal.
  EXPECT_EQ(mapped.error().message(), addr(kMapped).to_string());
  EXPECT_FALSE(bind_udp_ops(addr(kMapped), true, {}).ok());
}

TEST(BindUdpV6, DualStackWhenAskedReceivesIpv4) {
  auto sock = bind_udp_ops(addr(kMapped), false, {});
  ASSERT_TRUE(sock.ok()) << sock.error().to_string();
  EXPECT_EQ(int_option(sock->get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  const auto bound = local_addr(sock->get());
  ASSERT_TRUE(bound && bound->is_ipv6());

  auto sender = bind_udp(addr("127.0.0.1:0"), {});
  ASSERT_TRUE(sender.ok());
  // The sender uses plain IPv4 and only borrows the port, so delivery proves that the IPv6 socket
  // accepts IPv4 traffic.
  const SocketAddr to(Ipv4Addr(127, 0, 0, 1), bound->port());
  ASSERT_EQ(::sendto(sender->get(), "v4", 2, 0, to.as_sockaddr(), to.len()), 2);
  pollfd pfd{sock->get(), POLLIN, 0};
  // Waits at most 10 s, so a datagram that never arrives fails the test here.
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  char buf[8];
  EXPECT_EQ(::recv(sock->get(), buf, sizeof buf, 0), 2);
}

// open returns the lowest unused descriptor, so equal results before and after a call mean it left
// none open. The returned number is already closed and serves only for comparison.
int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

TEST(BindUdp, BindFailureCarriesAddressAndClosesSocket) {
  auto first = bind_udp(addr("127.0.0.1:0"), {});
  ASSERT_TRUE(first.ok());
  // `first` stays open to the end of the test, which keeps this port occupied for both attempts
  // below.
  const SocketAddr taken = *local_addr(first->get());

  const int free_before = lowest_free_fd();
  auto second = bind_udp(taken, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::AddrInUse);
  EXPECT_EQ(second.error().message(), taken.to_string());
  EXPECT_EQ(second.error().to_string(), taken.to_string() + ": bind: Address already in use");
  // A socket left open by the failed bind would occupy free_before and push this result higher.
  EXPECT_EQ(lowest_free_fd(), free_before);

  auto ops = bind_udp_ops(taken, true, {});
  ASSERT_FALSE(ops.ok());
  // bind_udp_ops reports the bare bind error; the address in front of it comes only with bind_udp.
  EXPECT_EQ(ops.error().to_string(), "bind: Address already in use");
  EXPECT_EQ(lowest_free_fd(), free_before);
}

class CreateTcpPortZero : public ::testing::TestWithParam<bool> {};

TEST_P(CreateTcpPortZero, NeitherReusesNorBinds) {
  const bool is_v4 = GetParam();
  auto sock = create_tcp0(is_v4, 0, {});
  ASSERT_TRUE(sock.ok()) << sock.error().to_string();
  const int fd = sock->get();
  const auto bound = local_addr(fd);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->is_ipv4(), is_v4);
  // A socket that was never bound reports the wildcard address and port 0, so this shows that no
  // bind happened.
  EXPECT_EQ(bound->port(), 0);
  EXPECT_TRUE(bound->is_unspecified_ip());
  // With a nonzero port both reuse options are on; with port 0 they must keep their default.
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_TRUE(test::is_cloexec(fd));
  EXPECT_TRUE(test::is_nonblocking(fd));
}

INSTANTIATE_TEST_SUITE_P(Families, CreateTcpPortZero, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "v4" : "v6"; });

TEST(GetInterface, UnknownNameFails) {
  auto found = get_interface("lyr-nosuch9");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "No network card with name lyr-nosuch9 found");
}

TEST(IgnoreIoInterrupted, OnlyInterruptedIsDropped) {
  {
    test::LogCapture logs;
    EXPECT_TRUE(ignore_io_interrupted(Error::from_errno(EINTR, "epoll_wait")).ok());
    // The interruption turns into success but still leaves exactly one log line.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning lyr: ignore_io_interrupted"});
  }
  for (const int err : {EAGAIN, EBADF, ETIMEDOUT}) {
    test::LogCapture logs;
    // The added context makes the text comparison below cover the whole chain, not just the errno
    // part.
    const Error in = Error::from_errno(err, "epoll_wait").context("outer");
    const Status out = ignore_io_interrupted(in);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), in.kind());
    EXPECT_EQ(out.error().to_string(), in.to_string());
    EXPECT_TRUE(logs.lines().empty());
  }
}

}  // namespace
}  // namespace lyr::channel
