/*
 * Exercises the socketpair device from both sides: the test holds the peer socket and plays the
 * system's end, while the device reads and writes whole packets. The fixture's feed and take work
 * on the peer, read works on the device. Beyond plain transfer, the tests cover how a read ends:
 * by shutdown from another thread, or by the peer closing.
 */
#include "tun_tap_device/socketpair_device.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/blocked_thread.hpp"

namespace lyr::tun_tap_device {
namespace {

using Bytes = std::vector<std::uint8_t>;

class SocketpairDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = SocketpairDevice::new_("lyrtest0");
    ASSERT_TRUE(pair) << pair.error().to_string();
    device_ = std::move(pair->device);
    peer_ = std::move(pair->peer);
  }

  void feed(const Bytes& packet) {
    ASSERT_EQ(::send(peer_.get(), packet.data(), packet.size(), 0),
              static_cast<ssize_t>(packet.size()));
  }
  // The buffer is larger than the largest packet used here, 65524 bytes, so a packet is never cut
  // on this side. A failed receive is reported and gives an empty result.
  Bytes take() {
    Bytes buf(70000);
    const ssize_t n = ::recv(peer_.get(), buf.data(), buf.size(), 0);
    EXPECT_GE(n, 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  // The capacity is the space offered to the device, so a small value tests a packet that doesn't
  // fit. The result is cut to the length read.
  Result<Bytes> read(std::size_t capacity = 65524) {
    Bytes buf(capacity);
    auto n = device_->read(buf);
    if (!n) return std::move(n).error();
    buf.resize(*n);
    return buf;
  }

  std::unique_ptr<SocketpairDevice> device_;
  UniqueFd peer_;
};

// Gives each packet a pattern that shows shifted or mixed-up bytes: with seed 1, bytes 1 and 2 are
// 8 and 15, wrapping at 256. The first byte is 0x45, as in an IPv4 header without options.
Bytes packet_of(std::size_t len, std::uint8_t seed) {
  Bytes p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  if (len > 0) p[0] = 0x45;
  return p;
}

TEST_F(SocketpairDeviceTest, PacketsKeepTheirBoundariesBothWays) {
  EXPECT_EQ(device_->name(), "lyrtest0");
  const Bytes small = packet_of(20, 1), big = packet_of(65524, 2), odd = packet_of(1421, 3);
  // All three are queued before the first read, so joined or split packets would show up as wrong
  // lengths.
  for (const auto* p : {&small, &big, &odd}) feed(*p);
  for (const auto* p : {&small, &big, &odd}) {
    auto got = read();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *p);
  }
  for (const auto* p : {&odd, &small, &big}) {
    auto n = device_->write(*p);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, p->size());
  }
  for (const auto* p : {&odd, &small, &big}) EXPECT_EQ(take(), *p);
}

// The 101-byte packet exceeds the 100-byte buffer by one. The read must skip it and return the
// next packet, which fits exactly.
TEST_F(SocketpairDeviceTest, OversizedPacketIsDroppedNotCut) {
  const Bytes too_long = packet_of(101, 4), fits = packet_of(100, 5);
  feed(too_long);
  feed(fits);
  auto got = read(100);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, fits);
}

TEST_F(SocketpairDeviceTest, ShutdownUnblocksReadOnAnotherThreadAndStays) {
  test::ThreadId reader_id;
  auto reader = std::async(std::launch::async, [&] {
    reader_id.set_current();
    return read();
  });
  // A future from std::async waits for its thread when destroyed. If an assertion leaves the test
  // early, this packet lets the blocked read return; being declared after reader, the guard runs
  // before that wait. After reader.get() the future is no longer valid and nothing is sent.
  test::OnExit unblock([&] {
    if (reader.valid() && reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      feed(packet_of(20, 9));
    }
  });
  // Shutting down before the reader blocks would only test the early check, not the wake-up.
  ASSERT_TRUE(test::wait_until_in_poll(reader_id, std::chrono::seconds(5)));
  ASSERT_TRUE(device_->shutdown());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device shut down");

  // Later reads fail at once, even with packets waiting; a second shutdown is harmless.
  feed(packet_of(40, 6));
  EXPECT_TRUE(device_->shutdown());
  EXPECT_FALSE(read());
}

TEST_F(SocketpairDeviceTest, ClosedPeerFailsReadAndWriteWithoutSignal) {
  peer_.reset();
  auto got = read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::ConnectionReset);
  // MSG_NOSIGNAL: an error value, not SIGPIPE killing the test.
  auto n = device_->write(packet_of(40, 7));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::ConnectionReset);
}

// Probes each number below 1024: F_GETFD fails for a descriptor that isn't open and changes
// nothing for one that is.
std::vector<int> open_fds() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  }
  return fds;
}

TEST(SocketpairDevice, EveryDescriptorItOpensIsCloseOnExec) {
  const auto before = open_fds();
  auto pair = SocketpairDevice::new_();
  ASSERT_TRUE(pair);
  int opened = 0;
  for (int fd : open_fds()) {
    // Descriptors open before the device was made belong to the test process and are left out.
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    ++opened;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_EQ(opened, 3);  // both socket ends and the shutdown eventfd
}

}  // namespace
}  // namespace lyr::tun_tap_device
