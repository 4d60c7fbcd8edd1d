/*
 * Tests the periodic NAT work and the status report sent to the server. The address requests are
 * checked for their delay and for the socket they leave from, and the re-test for the socket
 * layout it asks the context to switch to. The re-test gets its answers from STUN servers on
 * loopback, while the other packets end in the fake context's record. The report is decoded again
 * from its recorded bytes and compared with the routes, traffic meters and NAT type set by the
 * test.
 */
#include "handle/maintain/nat_tasks.hpp"

#include <gtest/gtest.h>

#include "handle/maintain/up_status.hpp"
#include "proto/message.pb.h"
#include "tests/engine/handle/maintain/maintain_fixture.hpp"
#include "tests/engine/nat/fake_stun_server.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::handle::maintain {
namespace {

using namespace std::chrono_literals;
using test::SentPacket;

// Sets only the fields these cases vary; the rest of the NatInfo keeps its defaults.
nat::NatInfo picture(std::vector<Ipv4Addr> ips, std::vector<std::uint16_t> ports,
                     nat::NatType type) {
  nat::NatInfo info;
  info.public_ips = std::move(ips);
  info.public_ports = std::move(ports);
  info.nat_type = type;
  return info;
}

TEST(AddrRequest, DelayFollowsWhatIsKnown) {
  const Ipv4Addr pub(198, 51, 100, 7);
  struct Case {
    nat::NatInfo info;
    std::size_t index;
    std::chrono::seconds delay;
    const char* what;
  };
  // All cases assume two sockets. The first two are cone at index 0, which would give 9 s if
  // everything were known, so their 3 s shows that a missing port or address outweighs the type. A
  // port of 0 means unknown. With a full picture, a cone turn over both sockets takes 9 + 19 = 28
  // s.
  const std::vector<Case> cases = {
      {picture({pub}, {0, 5000}, nat::NatType::Cone), 0, 3s, "a port still unknown"},
      {picture({}, {5000, 5001}, nat::NatType::Cone), 0, 3s, "no public address"},
      {picture({pub}, {5000, 5001}, nat::NatType::Cone), 0, 9s, "cone, socket 0 of 2"},
      {picture({pub}, {5000, 5001}, nat::NatType::Cone), 1, 19s, "cone, the last socket"},
      {picture({pub}, {5000, 5001}, nat::NatType::Symmetric), 0, 600s, "symmetric"},
  };
  for (const auto& c : cases) EXPECT_EQ(addr_request_delay(c.info, c.index, 2), c.delay) << c.what;
}

// The server is a literal loopback address, so no name has to be resolved. Each socket gets an
// entry in the port list.
nat::NatTest stun_tester(std::size_t sockets) {
  return nat::NatTest::new_({"127.0.0.1:3478"}, Ipv4Addr(192, 168, 1, 2), std::nullopt,
                            std::vector<std::uint16_t>(sockets, 5000), 5000, false,
                            nat::PunchModel::All);
}

TEST(AddrRequest, SocketsTakeTurnsAndOnlyWhileRegistered) {
  test::MaintainFixture f(false, 2);
  auto tester = stun_tester(2);
  for (std::size_t count = 0; count < 3; ++count) {
    // No answer ever comes back, so the public address stays unknown and the short delay applies
    // each time.
    EXPECT_EQ(pub_address_request0(f.context, *f.device, tester, count), 3s);
  }
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].via, SentPacket::Via::MainUdp);
    // The running count modulo the number of sockets picks the sender: counts 0, 1 and 2 use
    // sockets 0, 1 and 0.
    EXPECT_EQ(sent[i].index, i % 2);
    EXPECT_EQ(sent[i].addr, SocketAddr(Ipv4Addr(127, 0, 0, 1), 3478));
    // A STUN header takes 20 bytes, which leaves 8 for attributes.
    ASSERT_EQ(sent[i].bytes.size(), 28u);
    EXPECT_EQ(sent[i].bytes[0], 0x00);
    EXPECT_EQ(sent[i].bytes[1], 0x01) << "a Binding Request";
  }
  change_status(*f.device, ConnectionStatus::Connecting);
  // The task keeps its 3 s rhythm while the device is not registered, so requests can resume soon
  // after it is; only the sending is skipped.
  EXPECT_EQ(pub_address_request0(f.context, *f.device, tester, 3), 3s);
  EXPECT_TRUE(f.sent().empty());
}

TEST(ReTest, ARecentReTestEndsAtOnce) {
  test::LogCapture logs;
  test::MaintainFixture f;
  auto tester = stun_tester(1);
  // This call is more than a check: it uses up the permission to re-test, so the one made inside
  // re_test_nat right after it is refused.
  ASSERT_TRUE(tester.can_update());
  re_test_nat(tester, f.context, 0);
  EXPECT_FALSE(logs.contains("刷新nat结束"));
  EXPECT_TRUE(f.context->switches.empty());
}

// Which way a re-test's result turns the socket layout: cone closes the sub sockets, symmetric
// opens them. Two STUN servers on loopback report the mapping.
TEST(ReTest, TheResultChoosesTheSocketLayout) {
  // The second server's port decides the case. If it also reports 40000, the mapping does not
  // depend on the destination and the NAT is cone; 40010 against 40000 means a mapping per
  // destination, which is symmetric.
  const struct {
    const char* what;
    std::uint16_t second_port;  // the first server always reports 1.2.3.4:40000
    nat::NatType found;
    bool cone_layout;
  } cases[] = {
      {"one mapping for both servers", 40000, nat::NatType::Cone, true},
      {"a mapping per server", 40010, nat::NatType::Symmetric, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lyr::test::FakeStunServer a(lyr::test::always({1, 2, 3, 4}, 40000));
    lyr::test::FakeStunServer b(lyr::test::always({1, 2, 3, 4}, c.second_port));
    ASSERT_TRUE(a.ok() && b.ok());
    test::MaintainFixture f;
    // Built anew for each case, since a tester that has just run would refuse the second re-test.
    nat::NatTest tester =
        nat::NatTest::new_({a.text(), b.text()}, Ipv4Addr(192, 168, 1, 2), std::nullopt, {5000},
                           5000, false, nat::PunchModel::All);
    re_test_nat(tester, f.context, 0);
    EXPECT_EQ(tester.nat_info().nat_type, c.found);
    // Comparing the whole vector also proves that the layout was switched exactly once.
    EXPECT_EQ(f.context->switches, std::vector<bool>{c.cone_layout});
  }
}

// Skips the 12 header bytes and parses the rest, so the packet must be unencrypted and at least
// that long. A parse failure marks the test as failed but still returns the message.
ClientStatusInfo decode_status(const SentPacket& sent) {
  ClientStatusInfo message;
  EXPECT_TRUE(
      message.ParseFromArray(sent.bytes.data() + 12, static_cast<int>(sent.bytes.size()) - 12));
  return message;
}

TEST(UpStatus, ReportLayoutAndFigures) {
  test::MaintainFixture f;
  f.context->route_table().add_route(Ipv4Addr(172, 23, 0, 9), test::udp_route(0, 41000));
  f.context->route_table().add_route(Ipv4Addr(172, 23, 0, 10), test::udp_route(0, 41001));
  up_status1(f.context, *f.device);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].via, SentPacket::Via::Default);
  EXPECT_EQ(sent[0].addr, test::kServer);
  const auto& b = sent[0].bytes;
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.begin() + 12)),
            (std::vector<std::uint8_t>{0x42, 0x01, 0x09, 0xFF, 172, 23, 0, 5, 172, 23, 0, 1}));
  auto message = decode_status(sent[0]);
  // The header and the message account for the full length, so nothing follows the payload.
  EXPECT_EQ(b.size(), 12 + message.ByteSizeLong()) << "no cipher trailer";
  EXPECT_EQ(message.source(), test::kOwnIp.to_u32());
  std::vector<std::uint32_t> p2p;
  for (const auto& item : message.p2p_list()) p2p.push_back(item.next_ip());
  // Sorted because the order in which the table lists its routes is not part of the contract.
  std::sort(p2p.begin(), p2p.end());
  EXPECT_EQ(p2p, (std::vector<std::uint32_t>{Ipv4Addr(172, 23, 0, 9).to_u32(),
                                             Ipv4Addr(172, 23, 0, 10).to_u32()}));
  // The context has no traffic meters yet, and the report gives zero for both directions.
  EXPECT_EQ(message.up_stream(), 0u);
  EXPECT_EQ(message.down_stream(), 0u);
  EXPECT_EQ(message.nat_type(), PunchNatType::Cone);

  // From here the same device reports again with changed context state, which shows that the
  // figures are read afresh for each report.
  f.context->cone = false;
  f.context->up.emplace();
  f.context->down.emplace();
  f.context->up->add_traffic(Ipv4Addr(172, 23, 0, 9), 1000);
  f.context->down->add_traffic(Ipv4Addr(172, 23, 0, 9), 300);
  up_status1(f.context, *f.device);
  sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  message = decode_status(sent[0]);
  EXPECT_EQ(message.up_stream(), 1000u);
  EXPECT_EQ(message.down_stream(), 300u);
  EXPECT_EQ(message.nat_type(), PunchNatType::Symmetric);

  // The meters and routes are still filled, so the missing report is due to the status alone.
  change_status(*f.device, ConnectionStatus::Connecting);
  up_status1(f.context, *f.device);
  EXPECT_TRUE(f.sent().empty());
}

}  // namespace
}  // namespace lyr::handle::maintain
