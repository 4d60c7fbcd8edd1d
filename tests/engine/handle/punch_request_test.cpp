// Negotiation rounds over the real transport: the server is a plain UDP socket on loopback, what
// reaches it is decrypted by the Python oracle and decoded by protoc.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "../channel/udp_test_util.hpp"
#include "handle/maintain/punch.hpp"
#include "handle/punch_network.hpp"
#include "punch_oracles.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::handle::maintain {
namespace {

using test::Bytes;

const Ipv4Addr kLoopback(127, 0, 0, 1);
const Ipv4Addr kOwn(10, 0, 0, 5);
const char* kPassword = "negotiate-pw";

PeerDeviceInfo peer(std::uint8_t last, std::uint8_t status = 0) {
  PeerDeviceInfo d;
  d.name = "peer" + std::to_string(last);
  d.virtual_ip = Ipv4Addr(10, 0, 0, last);
  d.status = status;
  return d;
}

class PunchRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The socket must be bound before the current device
    // is made below, because the device's server address is read back from it.
    server_ = lyr::test::plain_udp(SocketAddr(kLoopback, 0));
    ASSERT_TRUE(server_);
    std::vector<UniqueFd> sockets;
    for (int i = 0; i < 2; ++i) {
      auto sock = bind_udp(SocketAddr(kLoopback, 0), {});
      ASSERT_TRUE(sock.ok());
      sockets.push_back(std::move(sock).value());
    }
    auto context = channel::ChannelContext::new_(std::move(sockets), 2, {});
    ASSERT_TRUE(context.ok());
    context_.emplace(std::move(context).value());

    current_ = std::make_shared<CurrentDeviceCell>(
        CurrentDeviceInfo::new0(lyr::test::bound_addr(server_.get())));
    // The loaded value is a copy: the address and status take effect only with the store below.
    // Without Connected, punch_round returns false and sends nothing.
    CurrentDeviceInfo info = current_->load();
    info.update(kOwn, Ipv4Addr(255, 255, 255, 0), Ipv4Addr(10, 0, 0, 1));
    info.status = ConnectionStatus::Connected;
    current_->store(info);

    peers_ = std::make_shared<PeerTable>();
    peers_->replace(1, {peer(3), peer(9)});
    auto cipher =
        cipher::Cipher::new_password(cipher::CipherModel::AesGcm, kPassword, std::nullopt);
    ASSERT_TRUE(cipher.ok());
    cipher_.emplace(std::move(cipher).value());
  }

  PunchRequestState state() {
    // The own picture: no public address (the first ten rounds wait for one), a LAN address and
    // the two sockets' ports.
    auto nat_test = nat::NatTest::new_({}, Ipv4Addr(198, 18, 0, 7), std::nullopt, {7000, 7001},
                                       7000, false, nat::PunchModel::All);
    // Counts and record are new with every call, so a test that wants the back-off to carry over
    // must keep using the same state, as the loop over three rounds does.
    return PunchRequestState{*context_,
                             std::move(nat_test),
                             peers_,
                             current_,
                             *cipher_,
                             std::make_shared<PunchJobCounts>(),
                             NegotiationRecord{}};
  }

  // The next PunchInfo packet at the server, decrypted; empty when none came.
  Bytes next_at_server(int timeout_ms = 2000) {
    // An empty result also follows a failed decryption, but oracle_decrypt records a test failure
    // then, so a stray packet cannot pass for silence.
    const auto got = lyr::test::recv_datagram(server_.get(), timeout_ms);
    if (!got) return {};
    return test::oracle_decrypt("aes_gcm", kPassword, got->bytes);
  }

  UniqueFd server_;
  // Optional because the context and the cipher come from factories that can fail; SetUp fills
  // both before a test body dereferences them.
  std::optional<channel::ChannelContext> context_;
  SharedCurrentDevice current_;
  SharedPeerTable peers_;
  std::optional<cipher::Cipher> cipher_;
};

// Only the higher address is ever negotiated from here; each due round sends one PunchInfo,
// through the server, encrypted with the peer cipher.
TEST_F(PunchRequestTest, TellsOnlyHigherPeersThroughTheServer) {
  lyr::test::LogCapture logs;
  PunchRequestState s = state();
  // Starting at 10 gets past the wait for a public address. No job is ever started here, so the
  // back-off stays at 0 and the peer is due in each round: 0 + 10 < 11, then 0 + 11 < 12.
  for (std::uint64_t round = 10; round < 13; ++round) {
    ASSERT_TRUE(punch_round(s, round));
    const Bytes plain = next_at_server();
    ASSERT_GE(plain.size(), 12u) << "round " << round;
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 12),
              (Bytes{0x02, 5, 1, 0xFF, 10, 0, 0, 5, 10, 0, 0, 9}));
    // Both unknown public ports appear as 0 because elements of a repeated field are printed
    // whatever their value, while the single public_port at 0 is left out.
    EXPECT_EQ(test::protoc_decode_punch_info(std::span<const std::uint8_t>(plain).subspan(12)),
              "nat_type: Cone\n"
              "local_ip: 3323068423\n"
              "local_port: 7000\n"
              "tcp_port: 7000\n"
              "udp_ports: 7000\n"
              "udp_ports: 7001\n"
              "public_ports: 0\n"
              "public_ports: 0\n");
  }
  EXPECT_TRUE(logs.contains("目标:10.0.0.9,当前nat:NatInfo {"));
  EXPECT_TRUE(logs.contains("第0次发起打洞协商请求， 第:10轮"));
  EXPECT_FALSE(logs.contains("目标:10.0.0.3"));
  // The lower peer is filtered out before the choice: a peer that was merely looked at and not
  // chosen would have been entered as (0, 0).
  EXPECT_EQ(s.record.count(Ipv4Addr(10, 0, 0, 3)), 0u);
}

TEST_F(PunchRequestTest, WithoutPublicAddressTheFirstTenRoundsWait) {
  lyr::test::LogCapture logs;
  PunchRequestState s = state();
  // True even though nothing is sent: a round that waits for the address is not a failure, unlike
  // one without a connection.
  ASSERT_TRUE(punch_round(s, 3));
  EXPECT_TRUE(logs.contains("未获取到公网地址，暂时放弃打洞,第3轮"));
  EXPECT_TRUE(next_at_server(200).empty());
  ASSERT_TRUE(punch_round(s, 10));
  EXPECT_FALSE(next_at_server().empty()) << "from round 10 on it goes out regardless";
}

TEST_F(PunchRequestTest, NotConnectedSendsNothing) {
  // Round 10 with a peer that is due would send, so the status is the only thing holding the
  // packet back.
  current_->store([&] {
    CurrentDeviceInfo info = current_->load();
    info.status = ConnectionStatus::Connecting;
    return info;
  }());
  PunchRequestState s = state();
  EXPECT_FALSE(punch_round(s, 10));
  EXPECT_TRUE(next_at_server(200).empty());
}

TEST_F(PunchRequestTest, OfflinePeerIsSkippedAndItsCountReset) {
  peers_->replace(2, {peer(9, 1)});
  PunchRequestState s = state();
  // Stores a count of 0, which get reports as a value; the reset must remove the entry, not just
  // leave it at 0.
  s.counts->start_job(Ipv4Addr(10, 0, 0, 9));
  ASSERT_TRUE(punch_round(s, 10));
  EXPECT_TRUE(next_at_server(200).empty());
  EXPECT_FALSE(s.counts->get(Ipv4Addr(10, 0, 0, 9)).has_value());
}

// The whole start: round 0 (which never chooses a peer) and four threads taking jobs.
TEST_F(PunchRequestTest, PunchStartsTheThreadsAfterRoundZero) {
  auto manager = StopManager::new_([] {});
  auto scheduler = Scheduler::new_(manager);
  ASSERT_TRUE(scheduler.ok());
  auto connect = channel::ConnectUtil::new_();
  ASSERT_TRUE(connect.ok());
  PunchRequestState s = state();
  const channel::Punch puncher = channel::Punch::new_(
      *context_, nat::PunchModel::All, connect->first, s.nat_test, own_network_of(current_));
  auto [sender, receiver] = punch_channel();
  PunchThreads threads = punch(scheduler.value(), *context_, s.nat_test, peers_, current_, *cipher_,
                               std::move(receiver), puncher);
  // One thread for each queue: two NAT types of the peer times who asked.
  EXPECT_EQ(threads.running(), 4u);
  // The shortest delay before a next round is 5 s, so the 200 ms of listening cover round 0 alone.
  EXPECT_TRUE(next_at_server(200).empty()) << "round 0 chooses nobody";
  bool taken = false;
  // The queues hold nothing, so send succeeds only while a thread is waiting at its queue. Right
  // after the start it may not be there yet, hence up to 5000 tries, 1 ms apart.
  for (int i = 0; i < 5000 && !taken; ++i) {
    taken = sender.send(true, Ipv4Addr(10, 0, 0, 9), nat::NatInfo{});
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace lyr::handle::maintain
