// The shared device writer and the session stop handle.

#include "tun_tap_device/device_adapter.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tun_tap_device/device_stop.hpp"
#include "tun_tap_device/socketpair_device.hpp"

namespace lyr::tun_tap_device {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Follows one adapter through its empty, filled and emptied states while writing through a copy
// made at the start. The copy must see each change, so copies have to share one device slot.
TEST(DeviceAdapter, WritesReachOnlyTheInsertedDevice) {
  auto pair = SocketpairDevice::new_();
  ASSERT_TRUE(pair) << pair.error().to_string();
  std::shared_ptr<Device> device = std::move(pair->device);
  // Watches the device without owning it. The strong reference is moved into the adapter below, so
  // the adapter's is the one that keeps the device alive.
  std::weak_ptr<Device> watch = device;

  DeviceAdapter adapter;
  const DeviceAdapter handler_copy = adapter;  // what a receive handler holds
  const Bytes packet = {0x45, 0, 0, 20, 1, 2, 3, 4};

  auto none = DeviceAdapter(handler_copy).write(packet);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(none.error().message(), "not tun device");

  adapter.insert(std::move(device));
  auto written = DeviceAdapter(handler_copy).write(packet);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, packet.size());
  Bytes got(100);
  // The write has already queued the packet on the socketpair, so no waiting is needed; a missing
  // packet fails the test instead of hanging it.
  const ssize_t n = ::recv(pair->peer.get(), got.data(), got.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(packet.size()));
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, packet);

  adapter.remove();
  EXPECT_TRUE(watch.expired()) << "the adapter let its reference go";
  auto after = DeviceAdapter(handler_copy).write(packet);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "not tun device");
}

TEST(DeviceStop, TheActionRunsOnceHoweverOftenStopIsCalled) {
  const DeviceStop stop;
  stop.stop();  // before the read loop installed its action: nothing to run yet
  // Atomic because the action runs on whichever caller thread gets there first.
  std::atomic<int> runs{0};
  stop.set_stop_action([&] { ++runs; });
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // Each thread stops through its own copy, so the copies must share the run-once state: 4
    // threads with 50 calls each make 200 stops and one run.
    callers.emplace_back([copy = stop] {
      for (int j = 0; j < 50; ++j) copy.stop();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
}

TEST(DeviceStop, WaitingEndsWithTheStoppedFlag) {
  const DeviceStop stop;
  EXPECT_FALSE(stop.is_stopped());
  // Nobody has set the flag, so the wait runs out and returns false.
  EXPECT_FALSE(stop.wait_stopped(std::chrono::milliseconds(1)));
  std::thread loop([copy = stop] { copy.set_stopped(); });
  // Ten seconds is only an upper bound: the wait returns once the other thread sets the flag,
  // whether that happens before or after it begins.
  EXPECT_TRUE(stop.wait_stopped(std::chrono::seconds(10)));
  EXPECT_TRUE(stop.is_stopped());
  loop.join();
}

}  // namespace
}  // namespace lyr::tun_tap_device
