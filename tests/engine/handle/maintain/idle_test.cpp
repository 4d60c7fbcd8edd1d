/*
 * Tests the steps that keep the server connection up and expire idle routes, one pass at a time.
 * KeeperFixture joins the real handshake sender to the recording context, and its run() makes one
 * idle_gateway0 pass; the callback log, the greetings and the connect requests then show what the
 * pass did. Two separate clocks are in play: the fixture's clock paces the handshakes, while the
 * context's now ages the routes.
 */
#include "handle/maintain/idle.hpp"

#include <gtest/gtest.h>

#include "handle/handshaker.hpp"
#include "protocol/net_packet.hpp"
#include "tests/engine/handle/maintain/maintain_fixture.hpp"
#include "tests/engine/handle/maintain/recording_callback.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::handle::maintain {
namespace {

using namespace std::chrono_literals;
using test::kGateway;
using test::kServer;

// A greeting whose packet cannot be built: the one failure the real sender never shows.
struct UnbuildableHandshake {
  // This has to fail as well, since only a failed send leads on to building the packet for a new
  // connection.
  template <class Ctx>
  Status send(const Ctx&, bool, const SocketAddr&) const {
    return Error("broken pipe", ErrorKind::Io);
  }
  Result<OwnedPacket> handshake_request_packet(bool) const {
    return Error("handshake_request_packet oops");
  }
};

// The list sits behind a shared pointer so that the const method can append to it and copies add
// to the same list. Only the packet size is kept, not its bytes.
struct FakeConnectUtil {
  std::shared_ptr<std::vector<std::pair<std::size_t, SocketAddr>>> requests =
      std::make_shared<std::vector<std::pair<std::size_t, SocketAddr>>>();
  void try_connect_tcp(std::span<const std::uint8_t> packet, const SocketAddr& addr) const {
    requests->emplace_back(packet.size(), addr);
  }
};

// The server address is written as text for the lookup to parse, so with the fixture's own server
// the address does not change during a pass.
BaseConfigInfo config_for(const SocketAddr& server) {
  BaseConfigInfo c;
  c.name = "n";
  c.token = "t";
  c.device_id = "d";
  c.server_addr = server.to_string();
  c.server_secret = true;
  return c;
}

struct KeeperFixture : test::MaintainFixture {
  // The server on loopback, so the address choice finds it routable.
  const SocketAddr server{Ipv4Addr(127, 0, 0, 1), 29872};
  // Replaces the registered device made by the base class, so passes start out not connected.
  // Tests that need a connected device set that status themselves.
  KeeperFixture() {
    auto info = CurrentDeviceInfo::new0(server);
    device->store(info);
  }
  test::CallbackLog callback;
  // The real sender, over the recording context; its clock stands still between runs so the
  // 3 s pacing is the test's to move.
  channel::Instant clock = channel::Instant(std::chrono::hours(2));
  // The lambda reads clock through this, so the fixture has to stay where it was built.
  Handshake handshake =
      Handshake::new_(std::make_shared<ServerKeySlot>(), [this] { return clock; });
  FakeConnectUtil connect_util;
  BaseConfigInfo config = config_for(server);
  std::uint64_t count = 0;

  // The clock moves after the pass, so the next greeting is not held back by the pacing.
  void run() {
    idle_gateway0(context, *device, config, connect_util, callback, count, handshake);
    clock += 3s;
  }
  // Handshake requests that reached the context, to `to`.
  std::size_t greetings(const SocketAddr& to) {
    // Reading the record empties it, so a second call counts only packets sent after the first.
    std::size_t n = 0;
    for (const auto& s : sent()) {
      if (s.via == test::SentPacket::Via::Default && s.addr == to && s.bytes.size() > 12 &&
          s.bytes[0] == 0x42 && s.bytes[1] == 1 && s.bytes[2] == 5) {
        ++n;
      }
    }
    return n;
  }
};

TEST(IdleGateway, ConnectedDoesNothing) {
  KeeperFixture f;
  change_status(*f.device, ConnectionStatus::Connected);
  // A nonzero start shows that the count is left alone, not reset to zero.
  f.count = 4;
  f.run();
  EXPECT_EQ(f.count, 4u);
  EXPECT_TRUE(f.callback.names().empty());
  EXPECT_TRUE(f.sent().empty());
}

TEST(IdleGateway, EachAttemptIsCountedReportedAndGreets) {
  KeeperFixture f;
  f.count = 7;
  for (int i = 0; i < 3; ++i) f.run();
  const auto connects = f.callback.connects();
  ASSERT_EQ(connects.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The count is raised before it is reported: starting from 7, the three passes report 8, 9 and
    // 10.
    EXPECT_EQ(connects[i].count, 8 + i);
    EXPECT_EQ(connects[i].address, f.server);
  }
  EXPECT_EQ(f.greetings(f.server), 3u);
  // Registered after a loss: the count goes on from where it was.
  change_status(*f.device, ConnectionStatus::Connected);
  f.run();
  change_status(*f.device, ConnectionStatus::Connecting);
  f.run();
  // The pass made while connected added nothing, so this attempt is number 11 and not 12.
  EXPECT_EQ(f.callback.connects().back().count, 11u);
}

// The send fails under both protocols and is logged as a warning both times. Only TCP then hands
// the packet to the connector, and neither case reaches the error callback.
TEST(IdleGateway, AFailedGreetingGoesOnANewStreamConnectionOnly) {
  for (const auto protocol : {channel::ConnectProtocol::TCP, channel::ConnectProtocol::UDP}) {
    test::LogCapture logs;
    KeeperFixture f;
    f.context->protocol = protocol;
    f.context->fail_default = true;
    f.run();
    EXPECT_TRUE(logs.contains("warning lyr::handle::maintain::idle: no tcp connection"))
        << ::testing::PrintToString(logs.lines());
    if (protocol == channel::ConnectProtocol::TCP) {
      ASSERT_EQ(f.connect_util.requests->size(), 1u);
      const auto expected = f.handshake.handshake_request_packet(true);
      ASSERT_TRUE(expected.ok());
      // The connector must get a whole handshake packet for the current server, judged by size and
      // address.
      EXPECT_EQ(f.connect_util.requests->front(),
                std::make_pair(expected->buffer().size(), f.server));
    } else {
      EXPECT_TRUE(f.connect_util.requests->empty());
    }
    EXPECT_TRUE(f.callback.errors().empty());
  }
}

TEST(IdleGateway, ARebuildFailureIsReportedAsDisconnect) {
  KeeperFixture f;
  // The context keeps its default protocol, TCP, because over UDP the packet would not be built
  // and no error would arise.
  idle_gateway0(f.context, *f.device, f.config, f.connect_util, f.callback, f.count,
                UnbuildableHandshake{});
  const auto errors = f.callback.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, ErrorType::Disconnect);
  EXPECT_EQ(errors[0].msg, "connect:127.0.0.1:29872,error:handshake_request_packet oops");
  EXPECT_TRUE(f.connect_util.requests->empty());
  // The attempt is reported before the greeting is tried, so connect comes ahead of error.
  EXPECT_EQ(f.callback.names(), (std::vector<std::string>{"connect", "error"}));
}

TEST(DomainRequest, ANewAddressReplacesTheServerBeforeTheAttempt) {
  test::LogCapture logs;
  KeeperFixture f;
  const SocketAddr moved(Ipv4Addr(127, 0, 0, 2), 29873);
  f.config.server_addr = moved.to_string();
  f.run();
  EXPECT_EQ(f.device->load().connect_server, moved);
  // The callback already has the new address, so the lookup runs before the attempt is reported.
  EXPECT_EQ(f.callback.connects().at(0).address, moved);
  EXPECT_TRUE(
      logs.contains("服务端地址变化,旧地址:127.0.0.1:29872，新地址:127.0.0.2:29873,替换结果:true"));
}

TEST(DomainRequest, AFailedLookupKeepsThePreviousAddress) {
  test::LogCapture logs;
  KeeperFixture f;
  f.config.server_addr = "";
  const auto info = domain_request0(*f.device, f.config, {});
  // Both the returned copy and the stored device are checked, since a failed lookup must not wipe
  // the address in either.
  EXPECT_EQ(info.connect_server, f.server);
  EXPECT_EQ(f.device->load().connect_server, f.server);
  EXPECT_TRUE(logs.contains("error lyr::handle::maintain::idle: 域名解析失败:"));
}

TEST(IdleRoute, ServerRouteTimeoutDisconnects) {
  test::MaintainFixture f;
  test::CallbackLog callback;
  auto& table = f.context->route_table();
  table.add_route(kGateway, test::server_route());
  table.add_route(Ipv4Addr(172, 23, 0, 9), test::udp_route(0));
  // Shares the context's table, so a route removed through the context is gone for the idle check
  // too.
  channel::Idle idle(kRouteIdleLimit, f.context->route_table_ptr());

  f.context->now += 4s;
  const auto sleep = idle_route0(idle, f.context, *f.device, callback);
  // The limit is 10 s: after 4 s without traffic, the first route can expire in 6 s, and that is
  // the sleep returned.
  EXPECT_EQ(sleep, std::chrono::duration_cast<channel::Duration>(6s));

  f.context->now += 6s;
  // Both routes have now reached the limit, and one call removes one route. Two calls therefore
  // return kAfterRemoval, and the third finds the table empty.
  EXPECT_EQ(idle_route0(idle, f.context, *f.device, callback), kAfterRemoval);
  EXPECT_EQ(idle_route0(idle, f.context, *f.device, callback), kAfterRemoval);
  EXPECT_EQ(idle_route0(idle, f.context, *f.device, callback), kNoRoutesDelay);
  EXPECT_FALSE(table.route_one(kGateway));
  EXPECT_FALSE(table.route_one(Ipv4Addr(172, 23, 0, 9)));
  // Losing the server route takes the device out of Connected, the state in which the gateway
  // keeper does nothing.
  EXPECT_EQ(f.device->load().status, ConnectionStatus::Connecting);
  const auto errors = callback.errors();
  ASSERT_EQ(errors.size(), 1u) << "once per removed server route, none for the peer";
  EXPECT_EQ(errors[0].code, ErrorType::Disconnect);
  EXPECT_FALSE(errors[0].msg.has_value());
}

}  // namespace
}  // namespace lyr::handle::maintain
