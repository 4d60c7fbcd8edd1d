// A TUN session over the real channel context: packets fed into a socketpair device come out as
// datagrams at loopback sockets standing for the server and the peers, and the Python oracle
// opens them as those would.

#include <gtest/gtest.h>

#include "channel/context.hpp"
#include "handle/tun_tap/tun_create_helper.hpp"
#include "tests/engine/channel/udp_test_util.hpp"
#include "tests/engine/handle/tun_test_support.hpp"
#include "tun_tap_device/socketpair_device.hpp"
#include "util/socket.hpp"

namespace lyr::tun_tap_device {
namespace {

using handle::tun_tap::test::Bytes;
using handle::tun_tap::test::feed;
using handle::tun_tap::test::ipv4;
using handle::tun_tap::test::kIcmp;
using handle::tun_tap::test::kUdp;
using handle::tun_tap::test::opened;
using handle::tun_tap::test::RunningEngine;

// The overlay addresses of this device, its gateway and its peers. Each peer stands for a
// different way of being reached.
const Ipv4Addr kSelf(172, 23, 0, 2);
const Ipv4Addr kGateway(172, 23, 0, 1);
const Ipv4Addr kPeerA(172, 23, 0, 3);
const Ipv4Addr kPeerB(172, 23, 0, 4);
const Ipv4Addr kWireGuardPeer(172, 23, 0, 5);
const Ipv4Addr kFarPeer(172, 23, 0, 6);  // online, but known only through the server

// Port 0 lets the kernel pick a free port, so the real address has to be read back with
// bound_addr.
SocketAddr loopback() {
  return SocketAddr(Ipv4Addr(127, 0, 0, 1), 0);
}

handle::PeerDeviceInfo peer(Ipv4Addr address, bool wireguard = false) {
  handle::PeerDeviceInfo p;
  p.virtual_ip = address;
  p.wireguard = wireguard;
  return p;
}

// Builds a whole session: the device's far end is where packets go in, and three loopback sockets
// for the server and peers A and B are where datagrams come out. The peer table names all four
// peers, but a test decides which of them have a direct route.
class TunSessionChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<UniqueFd> main;
    auto engine_socket = bind_udp(loopback(), {});
    ASSERT_TRUE(engine_socket) << engine_socket.error().to_string();
    main.push_back(std::move(*engine_socket));
    auto context = channel::ChannelContext::new_(std::move(main), 1, {});
    ASSERT_TRUE(context) << context.error().to_string();
    context_.emplace(std::move(*context));

    for (auto* s : {&server_, &peer_a_, &peer_b_}) {
      *s = lyr::test::plain_udp(loopback());
      ASSERT_TRUE(*s);
    }
    // The server address in the device info is the test's own socket, so whatever the engine sends
    // to the server arrives there.
    auto info = handle::CurrentDeviceInfo::new0(lyr::test::bound_addr(server_.get()));
    info.update(kSelf, Ipv4Addr(255, 255, 255, 0), kGateway);
    peers_->replace(1, {peer(kPeerA), peer(kPeerB), peer(kWireGuardPeer, true), peer(kFarPeer)});

    helper_.emplace(TunDeviceHelper<>::new_(
        engine_.manager(), *context_, std::make_shared<handle::CurrentDeviceCell>(info),
        ExternalRoute{}, handle::tun_tap::test::peer_cipher(),
        handle::tun_tap::test::server_cipher(), peers_, compression::Compressor::Lz4, adapter_));
    // The session takes the device, and the test keeps the other end to feed packets in.
    auto pair = SocketpairDevice::new_();
    ASSERT_TRUE(pair);
    device_peer_ = std::move(pair->peer);
    ASSERT_TRUE(helper_->start(std::move(pair->device), true));
  }
  // Also runs when SetUp stopped early, in which case there may be no helper yet. Stopping here
  // ends the session while the sockets and the context still exist.
  void TearDown() override {
    if (helper_) helper_->stop();
  }

  // Maps the peer's virtual address to the loopback address of the socket standing for it. Without
  // such a route, a packet for the peer goes by way of the server.
  void add_direct_route(Ipv4Addr address, const UniqueFd& socket) {
    (*context_)->route_table().add_route(address,
                                         channel::Route{channel::ConnectProtocol::UDP, 0,
                                                        lyr::test::bound_addr(socket.get()), 1, 5});
  }

  // A missing datagram is recorded as a failure and gives empty bytes, so the test carries on to
  // its later checks.
  Bytes receive(const UniqueFd& socket) {
    auto d = lyr::test::recv_datagram(socket.get(), 10000);
    EXPECT_TRUE(d) << "nothing arrived";
    return d ? d->bytes : Bytes{};
  }

  // Members are destroyed in reverse order, so the helper goes before the adapter, context and
  // engine it was built on.
  RunningEngine engine_;
  std::optional<channel::ChannelContext> context_;
  UniqueFd server_, peer_a_, peer_b_;
  handle::SharedPeerTable peers_ = std::make_shared<handle::PeerTable>();
  DeviceAdapter adapter_;
  std::optional<TunDeviceHelper<>> helper_;
  UniqueFd device_peer_;
};

// Sends one packet of each kind and checks where it comes out and how it is sealed: to the
// gateway, to a peer without a route, to a peer with one, and to a WireGuard peer.
TEST_F(TunSessionChannelTest, ServerPeersAndWireGuardGetWhatIsMeantForThem) {
  add_direct_route(kPeerA, peer_a_);
  add_direct_route(kPeerB, peer_b_);

  const Bytes ping = ipv4(kIcmp, kSelf, kGateway, handle::tun_tap::test::icmp(8));
  const Bytes far = ipv4(kUdp, kSelf, kFarPeer, Bytes(60, 1));
  const Bytes direct = ipv4(kUdp, kSelf, kPeerA, handle::tun_tap::test::repetitive(600));
  const Bytes to_wire_guard = ipv4(kUdp, kSelf, kWireGuardPeer, Bytes(40, 2));

  // Each datagram is received before the next packet is fed. Three of the four arrive at the
  // server's socket, and this order tells them apart.
  feed(device_peer_, ping);
  const Bytes at_server_1 = receive(server_);
  feed(device_peer_, far);  // no route: relayed through the server
  const Bytes at_server_2 = receive(server_);
  feed(device_peer_, direct);
  const Bytes at_a = receive(peer_a_);
  feed(device_peer_, to_wire_guard);
  const Bytes at_server_3 = receive(server_);

  using handle::tun_tap::test::peer_case;
  using handle::tun_tap::test::server_case;
  // The relayed datagram reaches the server's socket but is opened as a peer case, like the direct
  // one: the server passes it on and is not its final reader. The two meant for the server itself
  // are opened as server cases.
  const auto answers =
      handle::tun_tap::test::ask_oracle("open", {server_case(at_server_1), peer_case(at_server_2),
                                                 peer_case(at_a), server_case(at_server_3)});
  const auto gateway = opened(answers[0]);
  const auto relayed = opened(answers[1]);
  const auto compressed = opened(answers[2]);
  const auto wire_guard = opened(answers[3]);
  // Joining the texts checks all four at once and prints whichever is not empty.
  ASSERT_EQ(gateway.error + relayed.error + compressed.error + wire_guard.error, "");
  EXPECT_EQ(gateway.payload, ping);
  // The low half is version 2, and 0xC0 sets two of the three flag bits above it.
  EXPECT_EQ(gateway.header[0], 0xC2);
  EXPECT_EQ(relayed.payload, far);
  // Header bytes 8 to 11 hold the destination, which names the far peer although the datagram went
  // to the server.
  EXPECT_EQ(Ipv4Addr::from_octets(relayed.header.data() + 8), kFarPeer);
  // The 600 repetitive bytes shrink well, so the packet travels compressed; the payload compared
  // next is the expanded one.
  EXPECT_TRUE(compressed.compressed);
  EXPECT_EQ(compressed.payload, direct);
  // Re-framed by the channel: WireGuard IPv4 with the gateway flag, under the server cipher.
  EXPECT_EQ(wire_guard.header[0], 0xC2);
  EXPECT_EQ(wire_guard.header[2], 5);
  EXPECT_EQ(wire_guard.payload, to_wire_guard);
}

// One multicast packet must turn into four datagrams: two at the server and one at each peer with
// a direct route. The two at the server are told apart by their order.
TEST_F(TunSessionChannelTest, BroadcastReachesEveryPeerAndTheServerRelaysTheRest) {
  add_direct_route(kPeerA, peer_a_);
  add_direct_route(kPeerB, peer_b_);
  const Bytes packet = ipv4(kUdp, kSelf, Ipv4Addr(224, 0, 0, 251), Bytes(40, 3));
  feed(device_peer_, packet);
  // The WireGuard peers' copy goes first, then the two peers, then the relay for the far peer.
  const Bytes wire_guard_copy = receive(server_);
  const Bytes at_a = receive(peer_a_);
  const Bytes at_b = receive(peer_b_);
  const Bytes relay = receive(server_);
  // Both direct peers get the very same bytes, so opening A's copy below covers B's too.
  EXPECT_EQ(at_a, at_b);

  using handle::tun_tap::test::peer_case;
  using handle::tun_tap::test::server_case;
  const auto answers = handle::tun_tap::test::ask_oracle(
      "open", {server_case(wire_guard_copy), peer_case(at_a), server_case(relay)});
  const auto copy = opened(answers[0]);
  const auto direct = opened(answers[1]);
  const auto relayed = opened(answers[2]);
  ASSERT_EQ(copy.error + direct.error + relayed.error, "");
  EXPECT_EQ(copy.header[2], 5);
  EXPECT_EQ(copy.payload, packet);
  // The outer header carries the broadcast address, while the packet inside keeps its own
  // destination, 224.0.0.251.
  EXPECT_EQ(Ipv4Addr::from_octets(direct.header.data() + 8), Ipv4Addr::broadcast());
  EXPECT_EQ(direct.payload, packet);
  EXPECT_EQ(relayed.header[2], 201);
  // The relay's payload is one byte holding 2, then 8 bytes, the room two IPv4 addresses take,
  // then from offset 9 the sealed datagram exactly as peer A received it. The server is thus given
  // the peers' copy as it stands, still sealed.
  ASSERT_EQ(relayed.payload.size(), 1 + 8 + at_a.size());
  EXPECT_EQ(relayed.payload[0], 2);
  EXPECT_TRUE(std::equal(at_a.begin(), at_a.end(), relayed.payload.begin() + 9));
}

}  // namespace
}  // namespace lyr::tun_tap_device
