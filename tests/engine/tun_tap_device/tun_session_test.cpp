// TunDeviceHelper: sessions started on socketpair devices with the real stop manager, stopped
// while their read is blocked, and started again one after the other.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "handle/tun_tap/tun_create_helper.hpp"
#include "tests/engine/handle/tun_test_support.hpp"
#include "tests/support/blocked_thread.hpp"
#include "tests/support/log_capture.hpp"
#include "tun_tap_device/socketpair_device.hpp"

namespace lyr::tun_tap_device {
namespace {

using handle::tun_tap::test::Bytes;
using handle::tun_tap::test::eventually;
using handle::tun_tap::test::ipv4;
using handle::tun_tap::test::kUdp;
using handle::tun_tap::test::RecordingContext;
using handle::tun_tap::test::RunningEngine;
using handle::tun_tap::test::thread_named;
using Helper = TunDeviceHelper<RecordingContext>;

// Part of the device info only; these tests look at what the recording context was asked to send.
const SocketAddr kServer(Ipv4Addr(127, 0, 0, 1), 29872);
const Ipv4Addr kSelf(172, 23, 0, 2);
const Ipv4Addr kPeer(172, 23, 0, 3);

// Waits until the read loop's thread exists and sits in poll. The thread is found by its name, and
// 0 means it hasn't appeared yet, so the check is repeated.
bool read_loop_blocked() {
  return eventually([] {
    const pid_t tid = thread_named("tunHandlerS");
    return tid != 0 && lyr::test::in_poll(tid);
  });
}

// Returns the needles found, not the lines, in the order they were logged. A test can then compare
// order and number without knowing the rest of each line; a line holding two needles counts twice.
std::vector<std::string> lines_with(const lyr::test::LogCapture& logs,
                                    const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    for (const auto& n : needles) {
      if (l.find(n) != std::string::npos) out.push_back(n);
    }
  }
  return out;
}

// Each test starts its own sessions on one helper. The context records what is sent instead of
// using sockets, and the peer table is empty.
class TunSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto info = handle::CurrentDeviceInfo::new0(kServer);
    info.update(kSelf, Ipv4Addr(255, 255, 255, 0), Ipv4Addr(172, 23, 0, 1));
    helper_.emplace(
        Helper::new_(engine_.manager(), context_, std::make_shared<handle::CurrentDeviceCell>(info),
                     ExternalRoute{}, handle::tun_tap::test::peer_cipher(),
                     handle::tun_tap::test::server_cipher(), std::make_shared<handle::PeerTable>(),
                     compression::Compressor::Lz4, adapter_));
  }

  // The test holds its own reference to the device, so the device outlives the session, and the
  // open peer keeps a read from failing for any reason but the stop.
  struct Pair {
    std::shared_ptr<Device> device;
    UniqueFd peer;
  };
  Pair new_device(const char* name) {
    auto pair = SocketpairDevice::new_(name);
    EXPECT_TRUE(pair);
    return Pair{std::move(pair->device), std::move(pair->peer)};
  }

  // A packet through the read loop, and one through the adapter, both reach their ends.
  void check_both_ways(const Pair& pair) {
    // Counted first, so the check also works in a later session, when the context already holds
    // earlier packets.
    const std::size_t before = context_->sent().size();
    handle::tun_tap::test::feed(pair.peer, ipv4(kUdp, kSelf, kPeer, Bytes(30, 1)));
    // Waiting for the send matters because the read loop runs on another thread.
    ASSERT_EQ(context_->wait_sent(before + 1).size(), before + 1);
    const Bytes incoming = ipv4(kUdp, kPeer, kSelf, Bytes(30, 2));
    ASSERT_TRUE(adapter_.write(incoming));
    Bytes got(100);
    // The adapter's write has already queued the packet, so this receive needs no wait.
    const ssize_t n = ::recv(pair.peer.get(), got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(incoming.size()));
  }

  RunningEngine engine_;
  RecordingContext context_;
  DeviceAdapter adapter_;
  std::optional<Helper> helper_;
};

// With no session running, a stop must neither wait nor log, and repeating it changes nothing.
TEST_F(TunSessionTest, StopWithoutSessionReturnsAtOnceAndLogsNothing) {
  lyr::test::LogCapture logs;
  const auto begin = std::chrono::steady_clock::now();
  helper_->stop();
  helper_->stop();
  // Far below one re-stop period: no waiting happened.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
  EXPECT_TRUE(logs.lines().empty());
}

// The main path: stop is called while the read loop sits in poll, and returns only after the loop
// has ended. The log order shows the steps: session start, stop request, shutdown received, then
// the read error that ends the loop.
TEST_F(TunSessionTest, StopDuringABlockedReadReturnsAfterTheLoopEnded) {
  auto pair = new_device("lyrpair1");
  lyr::test::LogCapture logs;
  ASSERT_TRUE(helper_->start(pair.device, false));
  check_both_ways(pair);
  // Without this the stop could come while the loop is still busy, and the wake-up from a blocked
  // read would go untested.
  ASSERT_TRUE(read_loop_blocked());

  helper_->stop();
  // The loop logs its read error just before it sets the stopped flag.
  EXPECT_EQ(lines_with(logs, {"starting tun device session", "stopping current tun device session",
                              "received tun device shutdown request",
                              "error lyr::handle::tun_tap::platform: "}),
            (std::vector<std::string>{
                "starting tun device session", "stopping current tun device session",
                "received tun device shutdown request", "error lyr::handle::tun_tap::platform: "}));
  // Stopping also takes the device out of the adapter, so a packet that comes late gets an error
  // instead of reaching the old device.
  auto late = adapter_.write(ipv4(kUdp, kPeer, kSelf, Bytes(30, 3)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "not tun device");
  // Only the session ended: the engine runs on.
  EXPECT_EQ(engine_.manager().worker_count(), 1u);
  EXPECT_EQ(engine_.other_listener_runs(), 0);
  EXPECT_EQ(engine_.final_hook_runs(), 0);
  helper_->stop();  // nothing left to stop
}

// The same helper and adapter serve both sessions, so stop has to leave them ready for another
// start. A worker or a device left over from the first would show in the second check or in the
// final count.
TEST_F(TunSessionTest, SessionsFollowOneAnother) {
  auto first = new_device("lyrpair1");
  auto second = new_device("lyrpair2");
  ASSERT_TRUE(helper_->start(first.device, false));
  check_both_ways(first);
  helper_->stop();
  ASSERT_TRUE(helper_->start(second.device, false));
  check_both_ways(second);
  helper_->stop();
  EXPECT_EQ(engine_.manager().worker_count(), 1u);
}

// Repeated five times because the outcome depends on how far the new thread has got when stop
// arrives. A lost stop would leave this call waiting for a loop that never ends.
TEST_F(TunSessionTest, StopRightAfterStartStillEndsTheSession) {
  // The read loop may not have installed its stop action yet; the repeated stop catches it.
  for (int i = 0; i < 5; ++i) {
    auto pair = new_device("lyrpair1");
    ASSERT_TRUE(helper_->start(pair.device, false));
    helper_->stop();
    EXPECT_EQ(engine_.manager().worker_count(), 1u) << i;
  }
  EXPECT_EQ(engine_.final_hook_runs(), 0);
}

// The engine is stopped before the session starts. The start still succeeds, but the session can't
// register as a worker, and stop must return all the same.
TEST_F(TunSessionTest, SessionOnAStoppingEngineEndsAtOnce) {
  engine_.manager().stop();
  auto pair = new_device("lyrpair1");
  ASSERT_TRUE(helper_->start(pair.device, false));
  helper_->stop();  // returns: the refused registration counts as a stopped session
  EXPECT_EQ(engine_.manager().worker_count(), 1u);
  // The final hook runs once the last worker is gone. The engine's other thread is that worker, so
  // the hook is checked only after it has been told to end.
  engine_.end_other_thread();
  EXPECT_EQ(engine_.final_hook_runs(), 1);
}

}  // namespace
}  // namespace lyr::tun_tap_device
