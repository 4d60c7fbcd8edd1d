/*
 * Checks which packets a heartbeat or relay-probe round sends for given routes, peers and
 * connection status. Most tests fill the tables of a MaintainFixture, run one round through
 * heartbeat0 or client_relay0, and then count the recorded packets by send path and destination.
 * Reading the record empties it, so a test with several checks keeps its own copy. The packet
 * tests call the builders directly, and the last test runs the scheduled heartbeat against a
 * stopped scheduler.
 */
#include "handle/maintain/heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "protocol/big_endian.hpp"
#include "tests/engine/handle/maintain/maintain_fixture.hpp"
#include "tests/support/engine_threads.hpp"
#include "tests/support/log_capture.hpp"
#include "util/notify.hpp"

namespace lyr::handle::maintain {
namespace {

using test::kGateway;
using test::kOwnIp;
using test::kRequestAddr;
using test::kServer;
using test::SentPacket;
using Via = SentPacket::Via;

// The key is fixed, so a second cipher made here can decrypt what the first one encrypted.
cipher::Cipher keyed_cipher() {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  return cipher::Cipher::new_key(key, "token");
}

// The destination is read from bytes 8 to 11 of the packet, which stay readable when the payload
// is encrypted. Each recorded packet must therefore hold at least 12 bytes.
std::size_t count_via(const std::vector<SentPacket>& sent, Via via, Ipv4Addr dest) {
  return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& s) {
    return s.via == via && Ipv4Addr::from_octets(s.bytes.data() + 8) == dest;
  }));
}

TEST(HeartbeatPacket, ServerAndPeerLayouts) {
  PeerTable peers;
  peers.replace(0x1234, {});
  auto none = cipher::Cipher::none();
  // Taken before the packets are built, so the time they carry can't be earlier. The difference is
  // cut to 16 bits to survive a wrap: from 65530 to 4 it gives 10.
  const std::uint16_t before = heartbeat_time();
  auto server = heartbeat_packet_server(peers, none, kOwnIp, kGateway);
  auto client = heartbeat_packet_client(none, kOwnIp, Ipv4Addr(172, 23, 0, 9));
  ASSERT_TRUE(server.ok() && client.ok());
  const auto s = server->buffer();
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ((std::vector<std::uint8_t>(s.begin(), s.begin() + 12)),
            (std::vector<std::uint8_t>{0x42, 3, 1, 0x55, 172, 23, 0, 5, 172, 23, 0, 1}));
  const std::uint16_t t = load_be16(s.data() + 12);
  EXPECT_LE(static_cast<std::uint16_t>(t - before), 1000);
  // The last two payload bytes carry the number given to replace() along with the peer list; the
  // client packet has zero there.
  EXPECT_EQ(load_be16(s.data() + 14), 0x1234);

  const auto c = client->buffer();
  ASSERT_EQ(c.size(), 16u);
  // Differs from the server packet in the destination and in the first byte, where the 0x40 bit is
  // clear: 0x02 against 0x42.
  EXPECT_EQ((std::vector<std::uint8_t>(c.begin(), c.begin() + 12)),
            (std::vector<std::uint8_t>{0x02, 3, 1, 0x55, 172, 23, 0, 5, 172, 23, 0, 9}));
  EXPECT_EQ(load_be16(c.data() + 14), 0);
}

TEST(HeartbeatPacket, EncryptedWithTheGivenCipher) {
  PeerTable peers;
  peers.replace(3, {});
  auto cipher = keyed_cipher();
  auto packet = heartbeat_packet_server(peers, cipher, kOwnIp, kGateway);
  ASSERT_TRUE(packet.ok());
  EXPECT_TRUE(packet->is_encrypt());
  // Encryption makes the data longer than the plain 16 bytes, and decrypting brings it back to 16,
  // so the length shows both steps.
  EXPECT_GT(packet->data_len(), 16u);
  auto other = keyed_cipher();
  ASSERT_TRUE(other.decrypt_ipv4(*packet).ok());
  EXPECT_EQ(packet->data_len(), 16u);
  // The payload starts after the 12 header bytes, so offset 2 here is the field at offset 14 of
  // the whole buffer.
  EXPECT_EQ(load_be16(packet->payload().data() + 2), 3);
}

// Two table keys hold a server route. When the default send works, neither is used; when it fails,
// both are, and both packets still name the gateway as destination, hence the count of 2. The
// peer's own route gets its one packet in both cases.
TEST(Heartbeat, ServerKeysArePingedOverTheTableOnlyWhenTheServerSendFailed) {
  for (const bool fail_default : {false, true}) {
    test::MaintainFixture f;
    f.context->fail_default = fail_default;
    auto& table = f.context->route_table();
    table.add_route(kGateway, test::server_route());
    table.add_route(kRequestAddr, test::server_route());
    table.add_route(Ipv4Addr(172, 23, 0, 9), test::udp_route(0));
    auto peer_cipher = cipher::Cipher::none();
    auto server_cipher = keyed_cipher();
    heartbeat0(f.context, *f.device, *f.peers, peer_cipher, server_cipher);
    const auto sent = f.sent();
    EXPECT_EQ(count_via(sent, Via::Default, kGateway), fail_default ? 0u : 1u);
    EXPECT_EQ(count_via(sent, Via::ByKey, kGateway), fail_default ? 2u : 0u) << fail_default;
    EXPECT_EQ(count_via(sent, Via::ByKey, Ipv4Addr(172, 23, 0, 9)), 1u);
    for (const auto& s : sent) {
      const bool to_server = Ipv4Addr::from_octets(s.bytes.data() + 8) == kGateway;
      EXPECT_EQ((s.bytes[0] & 0x40) != 0, to_server);
      // The peer cipher is none, so a set 0x80 bit on a peer packet would mean that the two
      // ciphers were mixed up.
      EXPECT_EQ((s.bytes[0] & 0x80) != 0, to_server) << "only the server cipher encrypts here";
      if (s.via == Via::Default) {
        EXPECT_EQ(s.addr, kServer);
      }
    }
  }
}

TEST(Heartbeat, BestRoutesUpToTheProbeWidth) {
  for (const bool first_latency : {false, true}) {
    test::MaintainFixture f(first_latency, 4);
    const Ipv4Addr p(172, 23, 0, 9);
    for (std::uint16_t i = 0; i < 5; ++i) {
      // The fifth route is back on socket 0 but has port 40004, so it counts as a route of its own
      // and not as a repeat of the first.
      ASSERT_TRUE(f.context->route_table().add_route(p, test::udp_route(i % 4, 40000 + i)));
    }
    auto peer_cipher = cipher::Cipher::none();
    auto server_cipher = cipher::Cipher::none();
    heartbeat0(f.context, *f.device, *f.peers, peer_cipher, server_cipher);
    // Of the five routes, four are probed by default and all five when latency is preferred.
    EXPECT_EQ(count_via(f.sent(), Via::ByKey, p), first_latency ? 5u : 4u);
  }
}

TEST(Heartbeat, RouteLessOnlinePeersGoThroughTheServerWhileConnected) {
  const Ipv4Addr with_route(172, 23, 0, 9), relayed(172, 23, 0, 10), offline(172, 23, 0, 11),
      wireguard(172, 23, 0, 12);
  for (const auto status : {ConnectionStatus::Connected, ConnectionStatus::Connecting}) {
    test::MaintainFixture f;
    change_status(*f.device, status);
    // Apart from relayed, each peer has one property that must keep it from being relayed: a route
    // of its own, status 1, the wireguard flag, or being the gateway.
    f.peers->replace(1, {test::peer(with_route), test::peer(relayed), test::peer(offline, 1),
                         test::peer(wireguard, 0, true), test::peer(kGateway)});
    f.context->route_table().add_route(with_route, test::udp_route(0));
    auto peer_cipher = cipher::Cipher::none();
    auto server_cipher = cipher::Cipher::none();
    heartbeat0(f.context, *f.device, *f.peers, peer_cipher, server_cipher);
    const auto sent = f.sent();
    const bool connected = status == ConnectionStatus::Connected;
    EXPECT_EQ(count_via(sent, Via::Default, relayed), connected ? 1u : 0u);
    for (Ipv4Addr ip : {with_route, offline, wireguard}) {
      EXPECT_EQ(count_via(sent, Via::Default, ip), 0u) << ip.to_string();
    }
    // Holds in both states. The gateway is also in the peer list, so a second packet would mean it
    // was treated as a relayed peer.
    EXPECT_EQ(count_via(sent, Via::Default, kGateway), 1u) << "the server heartbeat only";
  }
}

TEST(ClientRelay, ThreeProbesAtMostPositionsOfServerEntriesCounting) {
  test::MaintainFixture f;
  const Ipv4Addr target(172, 23, 0, 20);
  // The device's own address is listed too and must not become a target, which the destination
  // check at the end would show.
  f.peers->replace(1, {test::peer(target), test::peer(kOwnIp)});
  auto& table = f.context->route_table();
  table.add_route(kGateway, test::server_route());
  for (std::uint8_t i = 0; i < 4; ++i) {
    table.add_route(Ipv4Addr(172, 23, 0, 30 + i), test::udp_route(0, 41000 + i));
  }
  // The server's entry first, then the peers in address order.
  auto server_first = [](auto& list) {
    // Passed in place of an arbitrary order, so the test knows which entries come first. Comparing
    // the gateway test of both sides first keeps this a strict ordering even when neither or both
    // are the server.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return (a.first == kGateway) != (b.first == kGateway) ? a.first == kGateway
                                                            : a.first < b.first;
    });
  };
  auto cipher = cipher::Cipher::none();
  client_relay0(f.context, *f.device, *f.peers, cipher, server_first);
  const auto sent = f.sent();
  // Three positions are looked at. The server's entry takes the first without being probed, which
  // leaves the peers on ports 41000 and 41001; those on 41002 and 41003 are not reached.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key->addr.port(), 41000);
  EXPECT_EQ(sent[1].key->addr.port(), 41001);
  // The probes travel over other peers' routes but name the target as destination.
  for (const auto& s : sent) EXPECT_EQ(Ipv4Addr::from_octets(s.bytes.data() + 8), target);
}

TEST(ClientRelay, PeersWithADirectRouteAreProbedOnlyWhenLatencyIsPreferred) {
  for (const bool first_latency : {false, true}) {
    test::MaintainFixture f(first_latency);
    const Ipv4Addr direct(172, 23, 0, 20), other(172, 23, 0, 21);
    f.peers->replace(1, {test::peer(direct)});
    f.context->route_table().add_route(direct, test::udp_route(0, 41000));
    f.context->route_table().add_route(other, test::udp_route(0, 41001));
    auto cipher = cipher::Cipher::none();
    client_relay0(f.context, *f.device, *f.peers, cipher, [](auto&) {});
    // The only listed peer already has a route, so there is nothing to probe by default; with
    // latency preferred there are two probes, as many as there are routes.
    EXPECT_EQ(f.sent().size(), first_latency ? 2u : 0u);
  }
}

TEST(ClientRelay, NothingWhileNotRegistered) {
  test::MaintainFixture f;
  change_status(*f.device, ConnectionStatus::Connecting);
  f.peers->replace(1, {test::peer(Ipv4Addr(172, 23, 0, 20))});
  // A peer without a route and another peer's route are what a relay probe needs, so the status
  // alone explains the empty record.
  f.context->route_table().add_route(Ipv4Addr(172, 23, 0, 21), test::udp_route(0));
  auto cipher = cipher::Cipher::none();
  client_relay0(f.context, *f.device, *f.peers, cipher, [](auto&) {});
  EXPECT_TRUE(f.sent().empty());
}

TEST(Heartbeat, ARefusedNextRunEndsTheTask) {
  test::LogCapture logs;
  auto manager = StopManager::new_([] {});
  auto scheduler = Scheduler::new_(manager);
  ASSERT_TRUE(scheduler.ok());
  // The stop must be complete before the heartbeat starts, so that its request for a next run is
  // refused.
  manager.stop();
  ASSERT_TRUE(manager.wait_timeout(std::chrono::seconds(5)));
  ASSERT_TRUE(test::wait_engine_threads_gone());
  test::MaintainFixture f;
  heartbeat(*scheduler, f.context, f.device, f.peers, cipher::Cipher::none(),
            cipher::Cipher::none());
  // The peer and route tables are empty, so the one packet is the server heartbeat.
  EXPECT_EQ(f.sent().size(), 1u) << "the run itself still happens";
  EXPECT_TRUE(logs.contains("info lyr::handle::maintain::heartbeat: 定时任务停止"));
}

}  // namespace
}  // namespace lyr::handle::maintain
