#include "handle/maintain/idle.hpp"

#include <gtest/gtest.h>

#include "engine/handle/maintain/maintain_fixture.hpp"
#include "engine/handle/maintain/recording_callback.hpp"
#include "protocol/net_packet.hpp"
#include "support/log_capture.hpp"

namespace lyr::handle::maintain {
namespace {

using namespace std::chrono_literals;
using test::kGateway;
using test::kServer;

// The greeting side of the keeper, recorded: sends may be made to fail, as may the rebuild.
struct FakeHandshake {
  struct Calls {
    std::vector<std::pair<bool, SocketAddr>> sends;
    int rebuilds = 0;
  };
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  bool fail_send = false;
  bool fail_build = false;

  template <class Ctx>
  Status send(const Ctx&, bool secret, const SocketAddr& server) const {
    calls->sends.emplace_back(secret, server);
    if (fail_send) return Error("broken pipe", ErrorKind::Io);
    return ok();
  }
  Result<OwnedPacket> handshake_request_packet(bool) const {
    ++calls->rebuilds;
    if (fail_build) return Error("handshake_request_packet oops");
    return OwnedPacket::new_(std::vector<std::uint8_t>(20, 0x42));
  }
};

struct FakeConnectUtil {
  std::shared_ptr<std::vector<std::pair<std::size_t, SocketAddr>>> requests =
      std::make_shared<std::vector<std::pair<std::size_t, SocketAddr>>>();
  void try_connect_tcp(std::span<const std::uint8_t> packet, const SocketAddr& addr) const {
    requests->emplace_back(packet.size(), addr);
  }
};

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
  KeeperFixture() {
    auto info = CurrentDeviceInfo::new0(server);
    device->store(info);
  }
  test::CallbackLog callback;
  FakeHandshake handshake;
  FakeConnectUtil connect_util;
  BaseConfigInfo config = config_for(server);
  std::uint64_t count = 0;

  void run() { idle_gateway0(context, *device, config, connect_util, callback, count, handshake); }
};

TEST(IdleGateway, ConnectedDoesNothing) {
  KeeperFixture f;
  change_status(*f.device, ConnectionStatus::Connected);
  f.count = 4;
  f.run();
  EXPECT_EQ(f.count, 4u);
  EXPECT_TRUE(f.callback.names().empty());
  EXPECT_TRUE(f.handshake.calls->sends.empty());
}

TEST(IdleGateway, EachAttemptIsCountedReportedAndGreets) {
  KeeperFixture f;
  f.count = 7;
  for (int i = 0; i < 3; ++i) f.run();
  const auto connects = f.callback.connects();
  ASSERT_EQ(connects.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(connects[i].count, 8 + i);
    EXPECT_EQ(connects[i].address, f.server);
  }
  ASSERT_EQ(f.handshake.calls->sends.size(), 3u);
  EXPECT_EQ(f.handshake.calls->sends[0], std::make_pair(true, f.server));
  EXPECT_EQ(f.handshake.calls->rebuilds, 0);
  // Registered after a loss: the count goes on from where it was.
  change_status(*f.device, ConnectionStatus::Connected);
  f.run();
  change_status(*f.device, ConnectionStatus::Connecting);
  f.run();
  EXPECT_EQ(f.callback.connects().back().count, 11u);
}

TEST(IdleGateway, AFailedGreetingGoesOnANewStreamConnectionOnly) {
  for (const auto protocol : {channel::ConnectProtocol::TCP, channel::ConnectProtocol::UDP}) {
    test::LogCapture logs;
    KeeperFixture f;
    f.context->protocol = protocol;
    f.handshake.fail_send = true;
    f.run();
    EXPECT_EQ(f.handshake.calls->rebuilds, 1);
    EXPECT_TRUE(logs.contains("warning lyr::handle::maintain::idle: broken pipe"))
        << ::testing::PrintToString(logs.lines());
    if (protocol == channel::ConnectProtocol::TCP) {
      ASSERT_EQ(f.connect_util.requests->size(), 1u);
      EXPECT_EQ(f.connect_util.requests->front(), std::make_pair(std::size_t{20}, f.server));
    } else {
      EXPECT_TRUE(f.connect_util.requests->empty());
    }
    EXPECT_TRUE(f.callback.errors().empty());
  }
}

TEST(IdleGateway, ARebuildFailureIsReportedAsDisconnect) {
  KeeperFixture f;
  f.handshake.fail_send = true;
  f.handshake.fail_build = true;
  f.run();
  const auto errors = f.callback.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, ErrorType::Disconnect);
  EXPECT_EQ(errors[0].msg, "connect:127.0.0.1:29872,error:handshake_request_packet oops");
  EXPECT_TRUE(f.connect_util.requests->empty());
  EXPECT_EQ(f.callback.names(), (std::vector<std::string>{"connect", "error"}));
}

TEST(DomainRequest, ANewAddressReplacesTheServerBeforeTheAttempt) {
  test::LogCapture logs;
  KeeperFixture f;
  const SocketAddr moved(Ipv4Addr(127, 0, 0, 2), 29873);
  f.config.server_addr = moved.to_string();
  f.run();
  EXPECT_EQ(f.device->load().connect_server, moved);
  EXPECT_EQ(f.callback.connects().at(0).address, moved);
  EXPECT_TRUE(
      logs.contains("服务端地址变化,旧地址:127.0.0.1:29872，新地址:127.0.0.2:29873,替换结果:true"));
}

TEST(DomainRequest, AFailedLookupKeepsThePreviousAddress) {
  test::LogCapture logs;
  KeeperFixture f;
  f.config.server_addr = "";
  const auto info = domain_request0(*f.device, f.config, {});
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
  channel::Idle idle(kRouteIdleLimit, f.context->route_table_ptr());

  f.context->now += 4s;
  const auto sleep = idle_route0(idle, f.context, *f.device, callback);
  EXPECT_EQ(sleep, std::chrono::duration_cast<channel::Duration>(6s));

  f.context->now += 6s;
  EXPECT_EQ(idle_route0(idle, f.context, *f.device, callback), kAfterRemoval);
  EXPECT_EQ(idle_route0(idle, f.context, *f.device, callback), kAfterRemoval);
  EXPECT_EQ(idle_route0(idle, f.context, *f.device, callback), kNoRoutesDelay);
  EXPECT_FALSE(table.route_one(kGateway));
  EXPECT_FALSE(table.route_one(Ipv4Addr(172, 23, 0, 9)));
  EXPECT_EQ(f.device->load().status, ConnectionStatus::Connecting);
  const auto errors = callback.errors();
  ASSERT_EQ(errors.size(), 1u) << "once per removed server route, none for the peer";
  EXPECT_EQ(errors[0].code, ErrorType::Disconnect);
  EXPECT_FALSE(errors[0].msg.has_value());
}

}  // namespace
}  // namespace lyr::handle::maintain
