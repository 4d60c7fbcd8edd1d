// Channel set-up inside a namespace of the test's own, on a dual-stack host and on a host without
// IPv6. A host without IPv6 is simulated for one thread by a seccomp filter that fails
// socket(AF_INET6, ...) with EAFNOSUPPORT, what a kernel without IPv6 answers: the sysctl
// net.ipv6.conf.all.disable_ipv6=1 only strips addresses, IPv6 sockets can still be created.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>

#include "channel/init_context.hpp"
#include "netns_fixture.hpp"
#include "socket_test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "udp_test_util.hpp"

namespace lyr::channel {
namespace {

using test::int_option;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// From now on socket(AF_INET6, ...) fails with EAFNOSUPPORT on the calling thread only.
bool deny_ipv6_sockets_on_this_thread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct Mode {
  const char* name;
  bool ipv6;
};
const Mode kModes[] = {{"dual-stack", true}, {"ipv4-only", false}};

class InitContextNetns : public test::NetnsFixture<::testing::TestWithParam<Mode>> {
 protected:
  bool ipv6() const { return GetParam().ipv6; }

  // Runs `body` inside the namespace, on a thread without IPv6 sockets in ipv4-only mode.
  void inside(const std::function<void()>& body) const {
    NetnsFixture::inside([&] {
      if (!ipv6()) {
        ASSERT_TRUE(deny_ipv6_sockets_on_this_thread());
      }
      body();
    });
  }

  // Ephemeral ports of the namespace (both families) come from [low, high] only.
  static void narrow_ephemeral_ports(int low, int high) {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << low << " " << high;
    range.close();
    ASSERT_TRUE(range.good());
  }

  SocketAddr wildcard(std::uint16_t port) const {
    return ipv6() ? SocketAddr::v6(in6addr_any, port) : SocketAddr(Ipv4Addr::unspecified(), port);
  }
};

// A TCP listener of the test's own, without any reuse option.
UniqueFd plain_tcp_listener(const SocketAddr& addr) {
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), addr.as_sockaddr(), addr.len()) != 0 || ::listen(fd.get(), 4) != 0) {
    fd.reset();
  }
  return fd;
}

TEST_P(InitContextNetns, TwoPortZeroEntriesGiveSocketsInOrderAndAListenerOnTheFirstPort) {
  inside([&] {
    test::LogCapture logs;
    auto made = init_context({0, 0}, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const ChannelContext& context = made->first;
    const int listener = made->second.get();

    ASSERT_EQ(context->ipv4_socket_count(), 2u);
    ASSERT_EQ(context->main_socket_count(), ipv6() ? 4u : 2u);
    const SocketAddr a = test::bound_addr(context->main_socket(0));
    const SocketAddr b = test::bound_addr(context->main_socket(1));
    EXPECT_EQ(a.to_string(), fmt::format("0.0.0.0:{}", a.port()));
    EXPECT_EQ(b.to_string(), fmt::format("0.0.0.0:{}", b.port()));
    EXPECT_NE(a.port(), b.port());
    // A fresh socket shows the system default receive buffer.
    const UniqueFd fresh(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int default_rcvbuf = int_option(fresh.get(), SOL_SOCKET, SO_RCVBUF);
    for (std::size_t i = 0; i < context->main_socket_count(); ++i) {
      const int fd = context->main_socket(i);
      EXPECT_TRUE(test::is_nonblocking(fd));
      EXPECT_TRUE(test::is_cloexec(fd));
      if (ipv6()) {
        EXPECT_GT(int_option(fd, SOL_SOCKET, SO_RCVBUF), default_rcvbuf) << i;
      } else {
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_RCVBUF), default_rcvbuf) << i;
      }
    }
    if (ipv6()) {
      EXPECT_EQ(test::bound_addr(context->main_socket(2)).to_string(),
                fmt::format("[::]:{}", a.port()));
      EXPECT_EQ(test::bound_addr(context->main_socket(3)).to_string(),
                fmt::format("[::]:{}", b.port()));
      EXPECT_EQ(int_option(context->main_socket(2), IPPROTO_IPV6, IPV6_V6ONLY), 1);
      EXPECT_TRUE(logs.lines().empty());
    } else {
      const auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("warning lyr::channel: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("Address family not supported"), std::string::npos) << lines[0];
    }

    EXPECT_EQ(test::bound_addr(listener), wildcard(a.port()));
    EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(int_option(listener, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_TRUE(test::is_nonblocking(listener));
    EXPECT_TRUE(test::is_cloexec(listener));
    if (ipv6()) {
      EXPECT_EQ(int_option(listener, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    }

    // An IPv4 peer reaches the listener in both modes.
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const SocketAddr to(Ipv4Addr(127, 0, 0, 1), a.port());
    EXPECT_EQ(::connect(client.get(), to.as_sockaddr(), to.len()), 0) << std::strerror(errno);
  });
}

TEST_P(InitContextNetns, FixedPortWithItsTcpPortTakenFails) {
  constexpr std::uint16_t kPort = 40100;
  inside([&] {
    const UniqueFd taken = plain_tcp_listener(SocketAddr(Ipv4Addr::unspecified(), kPort));
    ASSERT_TRUE(taken);
    auto made = init_context({kPort}, {});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), ErrorKind::AddrInUse);
    const std::string suffix = fmt::format(",bind failed: {}", wildcard(kPort));
    const std::string& message = made.error().message();
    ASSERT_GE(message.size(), suffix.size()) << message;
    EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix) << message;
    // The context went with the failure: its UDP port is free again.
    EXPECT_TRUE(test::udp_port_free(SocketAddr(Ipv4Addr::unspecified(), kPort)));
  });
}

TEST_P(InitContextNetns, PortZeroWithItsTcpPortTakenListensOnAnotherPort) {
  inside([&] {
    // Two ephemeral ports: UDP 40001 and TCP 40000 are the test's, so the UDP socket draws 40000
    // and the listener's first bind on 40000 fails.
    narrow_ephemeral_ports(40000, 40001);
    const UniqueFd tcp = plain_tcp_listener(SocketAddr(Ipv4Addr::unspecified(), 40000));
    const UniqueFd udp4 = test::plain_udp(SocketAddr(Ipv4Addr::unspecified(), 40001));
    ASSERT_TRUE(tcp);
    ASSERT_TRUE(udp4);
    UniqueFd udp6;
    if (ipv6()) {
      udp6 = test::plain_udp(SocketAddr::v6(in6addr_any, 40001));
      ASSERT_TRUE(udp6);
    }

    test::LogCapture logs;
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(test::bound_addr(made->first->main_socket(0)).port(), 40000);
    EXPECT_EQ(test::bound_addr(made->second.get()), wildcard(40001));
    EXPECT_TRUE(logs.contains(fmt::format("监听tcp端口失败 {},重试一次", wildcard(40000))));
  });
}

// The IPv6 twins exist on a dual-stack host only.
class InitContextTwins : public InitContextNetns {};

TEST_P(InitContextTwins, FixedPortWhoseIpv6TwinIsTakenFailsAtOnce) {
  constexpr std::uint16_t kPort = 40200;
  inside([&] {
    const UniqueFd twin = test::plain_udp(SocketAddr::v6(in6addr_any, kPort));
    ASSERT_TRUE(twin);
    auto made = init_context({kPort}, {});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), ErrorKind::AddrInUse);
    EXPECT_EQ(made.error().message(), fmt::format("[::]:{}", kPort));
    EXPECT_TRUE(test::udp_port_free(SocketAddr(Ipv4Addr::unspecified(), kPort)));
  });
}

TEST_P(InitContextTwins, PortZeroPairGivesUpWhenEveryDrawnTwinIsTaken) {
  inside([&] {
    // IPv4 can only draw 40000, whose IPv6 twin is taken: every attempt fails the same way.
    narrow_ephemeral_ports(40000, 40001);
    const UniqueFd udp4 = test::plain_udp(SocketAddr(Ipv4Addr::unspecified(), 40001));
    const UniqueFd twin = test::plain_udp(SocketAddr::v6(in6addr_any, 40000));
    ASSERT_TRUE(udp4);
    ASSERT_TRUE(twin);
    auto made = init_context({0}, {});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), ErrorKind::AddrInUse);
    EXPECT_EQ(made.error().message(), "[::]:40000");
    EXPECT_TRUE(test::udp_port_free(SocketAddr(Ipv4Addr::unspecified(), 40000)));
  });
}

TEST_P(InitContextNetns, EmptyPortListIsRefused) {
  inside([&] {
    auto made = init_context({}, {});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "not channel");
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, InitContextNetns, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode.param.ipv6 ? "DualStack" : "Ipv4Only");
                         });
INSTANTIATE_TEST_SUITE_P(DualStack, InitContextTwins, ::testing::Values(kModes[0]));

}  // namespace
}  // namespace lyr::channel
