// Punch over the real transport on loopback: the LAN datagrams and TCP connects a job fires at a
// peer whose LAN address is 127.0.0.1 (its public addresses are only ever recorded, see
// punch_run_test.cpp).

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "channel/punch.hpp"
#include "udp_test_util.hpp"

namespace lyr::channel {
namespace {

using test::bound_addr;
using test::plain_udp;
using test::recv_datagram;

const Ipv4Addr kLoopback(127, 0, 0, 1);
const Ipv4Addr kPeer(172, 23, 0, 9);
const std::vector<std::uint8_t> kPacket = {0x82, 3, 3, 0x11, 172, 23, 0, 2, 172, 23, 0, 9, 1, 2};

class PunchLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<UniqueFd> sockets;
    for (int i = 0; i < 2; ++i) {
      auto sock = bind_udp(SocketAddr(kLoopback, 0), {});
      ASSERT_TRUE(sock.ok()) << sock.error().to_string();
      sockets.push_back(std::move(sock).value());
    }
    auto context = ChannelContext::new_(std::move(sockets), 2, {});
    ASSERT_TRUE(context.ok()) << context.error().to_string();
    context_.emplace(std::move(context).value());
    auto ports = (*context_)->main_local_udp_port();
    ASSERT_TRUE(ports.ok());
    own_ports_ = ports.value();

    auto connect = ConnectUtil::new_();
    ASSERT_TRUE(connect.ok());
    connect_queue_ = connect->second;
    nat::NatTest nat_test = nat::NatTest::new_({}, kLoopback, std::nullopt, own_ports_, 7100, false,
                                               nat::PunchModel::All);
    punch_.emplace(Punch::new_(
        *context_, nat::PunchModel::All, std::move(connect->first), std::move(nat_test), [] {
          return OwnNetwork{Ipv4Addr(172, 23, 0, 0), Ipv4Addr(255, 255, 0, 0)};
        }));

    for (auto& peer : peer_sockets_) {
      peer = plain_udp(SocketAddr(kLoopback, 0));
      ASSERT_TRUE(peer);
    }
  }

  // The peer as its PunchInfo describes it: reachable at 127.0.0.1 on its two sockets and a TCP
  // port; no public address known.
  nat::NatInfo peer_info() const {
    nat::NatInfo info;
    info.nat_type = nat::NatType::Cone;
    info.local_ipv4 = kLoopback;
    info.udp_ports = {bound_addr(peer_sockets_[0].get()).port(),
                      bound_addr(peer_sockets_[1].get()).port()};
    info.tcp_port = 7200;
    return info;
  }

  std::vector<TcpConnectRequest> queued_connects() {
    std::vector<TcpConnectRequest> out;
    TcpConnectRequest r;
    while (connect_queue_->try_pop(r) == ConnectQueue::Pop::Item) out.push_back(r);
    return out;
  }

  std::optional<ChannelContext> context_;
  std::vector<std::uint16_t> own_ports_;
  std::shared_ptr<ConnectQueue> connect_queue_;
  std::optional<Punch> punch_;
  UniqueFd peer_sockets_[2];
};

// Each own socket k reaches the peer's socket k at its LAN address, and one TCP connect from a
// free port is queued for the peer's TCP port.
TEST_F(PunchLoopbackTest, LanDatagramsAndTcpConnectReachThePeer) {
  ASSERT_TRUE(punch_->punch(kPacket, kPeer, peer_info(), true, 0).ok());
  for (std::size_t k = 0; k < 2; ++k) {
    const auto got = recv_datagram(peer_sockets_[k].get());
    ASSERT_TRUE(got.has_value()) << "peer socket " << k;
    EXPECT_EQ(got->bytes, kPacket);
    EXPECT_EQ(got->from, SocketAddr(kLoopback, own_ports_[k])) << "from own socket " << k;
    EXPECT_FALSE(recv_datagram(peer_sockets_[k].get(), 50).has_value()) << "exactly once";
  }
  const auto connects = queued_connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].addr, SocketAddr(kLoopback, 7200));
  EXPECT_EQ(connects[0].local_port, std::optional<std::uint16_t>(0)) << "a free local port";
  EXPECT_EQ(connects[0].first_packet, kPacket);
}

TEST_F(PunchLoopbackTest, PeerWithEveryDirectRouteIsLeftAlone) {
  for (std::size_t k = 0; k < 2; ++k) {
    Route route;
    route.index = k;
    route.addr = SocketAddr(kLoopback, static_cast<std::uint16_t>(40000 + k));
    ASSERT_TRUE((*context_)->route_table().add_route(kPeer, route));
  }
  ASSERT_TRUE(punch_->punch(kPacket, kPeer, peer_info(), true, 0).ok());
  EXPECT_FALSE(recv_datagram(peer_sockets_[0].get(), 100).has_value());
  EXPECT_TRUE(queued_connects().empty());
}

TEST_F(PunchLoopbackTest, CopiesShareThePortOrder) {
  const Punch copy = *punch_;
  EXPECT_EQ(&copy.port_list(), &punch_->port_list());
  EXPECT_EQ(punch_->port_list().size(), 65535u);
}

}  // namespace
}  // namespace lyr::channel
