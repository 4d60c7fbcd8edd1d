// Socket helpers against real interfaces, inside a namespace of the test's own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <memory>

#include "socket_test_util.hpp"
#include "test_netns.hpp"
#include "tests/support/log_capture.hpp"
#include "util/socket.hpp"

namespace lyr::channel {
namespace {

using test::int_option;
using test::local_addr;

// A veth pair: lyr-ip0 with two IPv4 addresses (198.18.0.1 first), lyr-noip0 with none.
class NetnsSockets : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here also keeps the test body from running, so the tests can use ns_
  // without checking it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    ns_ = std::make_unique<test::TestNetns>();
    ASSERT_TRUE(ns_->ok()) << "ip netns add " << ns_->name() << " failed";
    ASSERT_EQ(ns_->ip({"link", "add", "lyr-ip0", "type", "veth", "peer", "name", "lyr-noip0"}), 0);
    // The order of these two adds matters: get_interface is expected to return the address that
    // was added first.
    ASSERT_EQ(ns_->ip({"addr", "add", "198.18.0.1/24", "dev", "lyr-ip0"}), 0);
    ASSERT_EQ(ns_->ip({"addr", "add", "198.18.0.2/24", "dev", "lyr-ip0"}), 0);
    // A new network namespace starts with its loopback down, so lo is brought up along with both
    // ends of the pair.
    for (const char* dev : {"lo", "lyr-ip0", "lyr-noip0"}) {
      ASSERT_EQ(ns_->ip({"link", "set", dev, "up"}), 0);
    }
  }

  // The index as `ip` reports it ("7: lyr-ip0@lyr-noip0: ...").
  std::uint32_t ip_index(const std::string& dev) const {
    const std::string out = ns_->ip_output("-o link show dev " + dev);
    // Parsing stops at the colon after the number. Output without a leading number gives 0, which
    // callers reject before using the index.
    return static_cast<std::uint32_t>(std::strtoul(out.c_str(), nullptr, 10));
  }

  // An ASSERT that fails within `body` leaves only the body; the test that called inside carries
  // on after it.
  void inside(const std::function<void()>& body) const {
    ASSERT_TRUE(ns_->run_inside(body)) << "setns into " << ns_->name() << " failed";
  }

  std::unique_ptr<test::TestNetns> ns_;
};

// The expected index comes from the ip tool, so get_interface is compared with an independent
// source.
TEST_F(NetnsSockets, GetInterfaceReturnsIndexAndFirstIpv4) {
  const std::uint32_t index = ip_index("lyr-ip0");
  ASSERT_NE(index, 0u);
  inside([&] {
    auto found = get_interface("lyr-ip0");
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(found->first, LocalInterface{index});
    EXPECT_EQ(found->second, Ipv4Addr(198, 18, 0, 1));
  });
}

TEST_F(NetnsSockets, GetInterfaceSkipsWhatHasNoIpv4OrAnotherName) {
  inside([&] {
    // lyr-noip0 exists (up, possibly with IPv6) but has no IPv4; the others are not exact names.
    for (const char* name : {"lyr-noip0", "lyr-ip", "lyr-ip0 ", "lyr-ip00", ""}) {
      auto found = get_interface(name);
      ASSERT_FALSE(found.ok()) << name;
      EXPECT_EQ(found.error().message(), fmt::format("No network card with name {} found", name));
    }
  });
}

TEST_F(NetnsSockets, Ipv4SocketsAreTiedToTheGivenIndex) {
  const std::uint32_t index = ip_index("lyr-ip0");
  ASSERT_NE(index, 0u);
  inside([&] {
    // Starts capturing before the sockets are made, so the final check for no lines also covers a
    // refused SO_BINDTOIFINDEX, which would only log a warning.
    test::LogCapture logs;
    auto udp = bind_udp(*SocketAddr::parse("198.18.0.1:0"), LocalInterface{index});
    ASSERT_TRUE(udp.ok()) << udp.error().to_string();
    EXPECT_EQ(int_option(udp->get(), SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(index));
    EXPECT_EQ(local_addr(udp->get())->ip_string(), "198.18.0.1");

    auto tcp = create_tcp0(true, 0, LocalInterface{index});
    ASSERT_TRUE(tcp.ok()) << tcp.error().to_string();
    EXPECT_EQ(int_option(tcp->get(), SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(index));
    EXPECT_TRUE(logs.lines().empty());
  });
}

TEST_F(NetnsSockets, CreateTcpWithPortReusesAndBindsTheWildcard) {
  // A fixed port can be used because the namespace is new and has no other sockets on it.
  constexpr std::uint16_t kPort = 40000;
  inside([&] {
    // The sockets of one pass close at its end, before the other family takes the same port.
    for (const bool is_v4 : {true, false}) {
      SCOPED_TRACE(is_v4 ? "v4" : "v6");
      auto sock = create_tcp0(is_v4, kPort, {});
      ASSERT_TRUE(sock.ok()) << sock.error().to_string();
      const int fd = sock->get();
      const auto bound = local_addr(fd);
      ASSERT_TRUE(bound);
      EXPECT_EQ(bound->to_string(), is_v4 ? "0.0.0.0:40000" : "[::]:40000");
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 1);
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
      if (!is_v4) {
        // Without this flag the IPv6 wildcard would also claim the port for IPv4.
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
      }
      EXPECT_TRUE(test::is_cloexec(fd));
      EXPECT_TRUE(test::is_nonblocking(fd));

      // The reuse options are what let a second socket take the same local port.
      auto again = create_tcp0(is_v4, kPort, {});
      // `sock` is still open at this point, so the port really is in use when the second socket
      // binds it.
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      EXPECT_EQ(local_addr(again->get())->port(), kPort);
    }
  });
}

}  // namespace
}  // namespace lyr::channel
