#include <gtest/gtest.h>
#include <sys/socket.h>

#include "channel/context.hpp"
#include "handle/handshaker.hpp"
#include "util/socket.hpp"

namespace lyr::handle {
namespace {

using channel::ChannelContext;
using channel::ConnectProtocol;
using channel::ContextConfig;

// Port 0 lets the kernel pick a free port, so tests do not collide.
const SocketAddr kLoopbackAny(Ipv4Addr(127, 0, 0, 1), 0);

Result<ChannelContext> loopback_context(ConnectProtocol server_protocol) {
  LYR_TRY_ASSIGN(auto socket, bind_udp(kLoopbackAny, LocalInterface{}));
  // The descriptor is moved in with push_back because an initializer list would have to copy it.
  std::vector<UniqueFd> sockets;
  sockets.push_back(std::move(socket));
  ContextConfig config;
  config.server_protocol = server_protocol;
  return ChannelContext::new_(std::move(sockets), 1, config);
}

// The server's socket: a plain blocking UDP socket with a receive time-out.
struct FakeServer {
  UniqueFd fd;
  SocketAddr addr;
};

FakeServer fake_server() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), len), 0);
  // Reads back the port that the kernel chose at bind; without this the address returned below
  // would carry port 0.
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
  // Two seconds, so a lost packet fails the test rather than blocking it for good.
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return {std::move(fd), SocketAddr(Ipv4Addr(127, 0, 0, 1), ntohs(sin.sin_port))};
}

TEST(HandshakeOverChannel, ReachesTheServerOverTheUdpLink) {
  auto context = loopback_context(ConnectProtocol::UDP);
  ASSERT_TRUE(context.ok()) << context.error().to_string();
  auto server = fake_server();
  const auto handshake = Handshake::new_(std::make_shared<ServerKeySlot>());

  ASSERT_TRUE(handshake.send(*context, false, server.addr).ok());
  std::uint8_t buf[256];
  const auto n = ::recv(server.fd.get(), buf, sizeof buf, 0);
  auto expected = handshake.handshake_request_packet(false);
  ASSERT_TRUE(expected.ok());
  // A timed-out recv gives -1 and stops here, before n is used as a length.
  ASSERT_EQ(n, static_cast<ssize_t>(expected->data_len()));
  EXPECT_TRUE(std::equal(buf, buf + n, expected->buffer().begin()));

  // Within three seconds nothing more goes out.
  ASSERT_TRUE(handshake.send(*context, false, server.addr).ok());
  // MSG_DONTWAIT overrides the receive time-out, so an empty queue gives -1 at once. The held-back
  // send above still reports success.
  EXPECT_LT(::recv(server.fd.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

TEST(HandshakeOverChannel, TcpLinkWithoutServerPathFailsAndRetriesAtOnce) {
  auto context = loopback_context(ConnectProtocol::TCP);
  ASSERT_TRUE(context.ok()) << context.error().to_string();
  const SocketAddr server(Ipv4Addr(127, 0, 0, 1), 29872);
  const auto handshake = Handshake::new_(std::make_shared<ServerKeySlot>());
  // The second attempt follows at once: had the first failure started the three-second interval,
  // this call would be held back and return ok.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto status = handshake.send(*context, false, server);
    ASSERT_FALSE(status.ok()) << "attempt " << attempt;
    EXPECT_EQ(status.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(status.error().message().rfind("dest=", 0), 0u) << status.error().message();
  }
}

}  // namespace
}  // namespace lyr::handle
