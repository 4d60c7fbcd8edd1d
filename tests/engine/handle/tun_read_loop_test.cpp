// The read loop of one TUN session on its own thread, with the real stop manager: packets fed
// into a socketpair device leave through a recording context, and each way a session can end
// (its stop action, the device failing, the whole engine stopping, registration refused).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "handle/tun_tap/platform.hpp"
#include "tests/engine/handle/tun_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tun_tap_device/socketpair_device.hpp"

namespace lyr::handle::tun_tap::test {
namespace {

const SocketAddr kServer(Ipv4Addr(127, 0, 0, 1), 29872);
const Ipv4Addr kSelf(172, 23, 0, 2);
const Ipv4Addr kPeer(172, 23, 0, 3);

std::size_t count_lines(const lyr::test::LogCapture& logs, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& l : logs.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Reads one packet from the test's end of the device, waiting at most the limit.
std::optional<Bytes> receive(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) {
    return std::nullopt;
  }
  Bytes b(70000);
  const ssize_t n = ::recv(fd.get(), b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  return b;
}

class TunReadLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = tun_tap_device::SocketpairDevice::new_();
    ASSERT_TRUE(pair) << pair.error().to_string();
    device_ = std::move(pair->device);
    device_peer_ = std::move(pair->peer);

    auto info = CurrentDeviceInfo::new0(kServer);
    info.update(kSelf, Ipv4Addr(255, 255, 255, 0), Ipv4Addr(172, 23, 0, 1));
    current_ = std::make_shared<CurrentDeviceCell>(info);
  }

  TunSession<RecordingContext> session() {
    return TunSession<RecordingContext>{
        engine_.manager(),
        current_,
        device_,
        {context_, ExternalRoute{}, peer_cipher(), server_cipher(), std::make_shared<PeerTable>(),
         compression::Compressor::Lz4, false},
        device_stop_};
  }

  RunningEngine engine_;
  std::shared_ptr<tun_tap_device::Device> device_;
  UniqueFd device_peer_;
  SharedCurrentDevice current_;
  RecordingContext context_;
  tun_tap_device::DeviceStop device_stop_;
};

TEST_F(TunReadLoopTest, PacketsFlowUntilTheStopActionEndsTheSessionOnly) {
  lyr::test::LogCapture logs;
  ASSERT_TRUE(start(session()));
  const Bytes packet = ipv4(kUdp, kSelf, kPeer, Bytes(40, 1));
  feed(device_peer_, packet);
  const auto sent = context_->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, Sent::Kind::ById);
  EXPECT_EQ(opened(ask_oracle("open", {peer_case(sent[0].bytes)})[0]).payload, packet);
  EXPECT_NE(thread_named("tunHandlerS"), 0);

  feed(device_peer_, ipv4(kIcmp, kSelf, kSelf, icmp(8)));
  const auto reply = receive(device_peer_);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[20], 0) << "echo reply";

  EXPECT_EQ(engine_.manager().worker_count(), 2u);
  for (int i = 0; i < 3; ++i) device_stop_.stop();
  ASSERT_TRUE(device_stop_.wait_stopped(kLimit));
  EXPECT_EQ(count_lines(
                logs, "info lyr::handle::tun_tap::platform: received tun device shutdown request"),
            1u);
  EXPECT_EQ(engine_.manager().worker_count(), 1u);
  EXPECT_EQ(engine_.other_listener_runs(), 0) << "the engine keeps running";
  EXPECT_EQ(engine_.final_hook_runs(), 0);
  // Registration stays open: the next session can register again.
  auto again = engine_.manager().add_listener(kListenerName, [] {});
  EXPECT_TRUE(again);
}

TEST_F(TunReadLoopTest, PacketErrorsAreLoggedAndTheLoopGoesOn) {
  lyr::test::LogCapture logs;
  ASSERT_TRUE(start(session()));
  feed(device_peer_, ipv4(kIcmp, kSelf, kSelf, Bytes{8, 0, 0, 0}));  // too short for ICMP
  feed(device_peer_, ipv4(kUdp, kSelf, kPeer, Bytes(40, 2)));
  ASSERT_EQ(context_->wait_sent(1).size(), 1u);
  EXPECT_EQ(count_lines(logs, "warning lyr::handle::tun_tap::platform: tun/tap "), 1u);
  device_stop_.stop();
  ASSERT_TRUE(device_stop_.wait_stopped(kLimit));
}

TEST_F(TunReadLoopTest, DeviceFailureStopsTheWholeEngine) {
  lyr::test::LogCapture logs;
  ASSERT_TRUE(start(session()));
  feed(device_peer_, ipv4(kUdp, kSelf, kPeer, Bytes(40, 3)));
  ASSERT_EQ(context_->wait_sent(1).size(), 1u);
  device_peer_ = UniqueFd();  // the read now fails
  ASSERT_TRUE(device_stop_.wait_stopped(kLimit));
  // The loop stops the engine before it lets its Worker go.
  ASSERT_TRUE(eventually([&] { return engine_.manager().worker_count() == 1; }));
  EXPECT_EQ(engine_.other_listener_runs(), 1);
  EXPECT_EQ(count_lines(logs, "error lyr::handle::tun_tap::platform: "), 1u);
  EXPECT_EQ(engine_.final_hook_runs(), 0);
  // The loop's last word: its Worker is gone.
  EXPECT_TRUE(eventually([&] { return logs.contains("info lyr::util::notify: stop tun_device"); }));
  engine_.end_other_thread();
  EXPECT_EQ(engine_.final_hook_runs(), 1);
  device_stop_.stop();  // a late stop request finds nothing to do
  EXPECT_EQ(engine_.final_hook_runs(), 1);
}

TEST_F(TunReadLoopTest, EngineStopShutsTheDeviceDown) {
  lyr::test::LogCapture logs;
  ASSERT_TRUE(start(session()));
  feed(device_peer_, ipv4(kUdp, kSelf, kPeer, Bytes(40, 4)));
  ASSERT_EQ(context_->wait_sent(1).size(), 1u);
  engine_.manager().stop();
  ASSERT_TRUE(device_stop_.wait_stopped(kLimit));
  EXPECT_EQ(count_lines(logs, "received tun device shutdown request"), 1u);
  EXPECT_EQ(engine_.other_listener_runs(), 1);
  engine_.end_other_thread();
  // The last Worker may be the loop's: it wakes the waiters before it runs the final hook.
  EXPECT_TRUE(engine_.manager().wait_timeout(kLimit));
  EXPECT_TRUE(eventually([&] { return engine_.final_hook_runs() == 1; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("info lyr::util::notify: stop tun_device"); }));
}

TEST_F(TunReadLoopTest, RefusedRegistrationEndsTheSessionAtOnce) {
  engine_.manager().stop();
  lyr::test::LogCapture logs;
  ASSERT_TRUE(start(session()));
  ASSERT_TRUE(device_stop_.wait_stopped(kLimit));
  EXPECT_EQ(count_lines(logs, "warning lyr::handle::tun_tap::tun_handler: stop:stopped"), 1u);
  feed(device_peer_, ipv4(kUdp, kSelf, kPeer, Bytes(40, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(context_->sent().empty()) << "nothing is read";
}

}  // namespace
}  // namespace lyr::handle::tun_tap::test
