// The read loop of one TUN session on its own thread, with the real stop manager: packets fed
// into a socketpair device leave through a recording context, and each way a session can end
// (its stop action, the device failing, the whole engine stopping, registration refused).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "handle/tun_tap/platform.hpp"
#include "tests/engine/handle/tun_test_support.hpp"
#include "tests/engine/packet/offload_packets.hpp"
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

// A socketpair device whose reads come as an offloading device's do: every fed message starts
// with [kind, partial, segment size (2 bytes)] before the packet (kind 0 none, 1 TCP, 2 UDP;
// partial 1: the transport checksum is only the pseudo header's sum).
class OffloadingDevice final : public tun_tap_device::Device {
 public:
  explicit OffloadingDevice(std::unique_ptr<tun_tap_device::SocketpairDevice> inner)
      : inner_(std::move(inner)) {}
  const std::string& name() const override { return inner_->name(); }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    return inner_->write(packet);
  }
  Status shutdown() override { return inner_->shutdown(); }
  Result<tun_tap_device::OffloadedRead> read_offloaded(std::span<std::uint8_t> buffer) override {
    LYR_TRY_ASSIGN(const std::size_t n, inner_->read(buffer));
    if (n < 4) return Error("short test message", ErrorKind::InvalidData);
    const std::uint8_t kind = buffer[0];
    const bool partial = buffer[1] != 0;
    const auto size = static_cast<std::uint16_t>(buffer[2] << 8 | buffer[3]);
    std::memmove(buffer.data(), buffer.data() + 4, n - 4);
    tun_tap_device::OffloadedRead r{n - 4, {}, std::nullopt};
    if (kind == 1) r.segmentation = {packet::SegmentKind::TcpV4, size};
    if (kind == 2) r.segmentation = {packet::SegmentKind::UdpV4, size};
    if (partial) r.partial = tun_tap_device::OffloadedRead::Partial{20, buffer[9] == 6 ? 16u : 6u};
    return r;
  }

 private:
  std::unique_ptr<tun_tap_device::SocketpairDevice> inner_;
};

Bytes offloaded(std::uint8_t kind, bool partial, std::uint16_t size, const Bytes& packet) {
  Bytes b = {kind, partial ? std::uint8_t{1} : std::uint8_t{0},
             static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

// The transport checksum as the system leaves it partial: the pseudo header's sum only.
Bytes with_partial_checksum(Bytes p) {
  const std::size_t at = 20 + (p[9] == 6 ? 16 : 6);
  packet::test::put16(
      p, at,
      static_cast<std::uint16_t>(packet::test::reference_pseudo_sum(p, p[9], p.size() - 20)));
  return p;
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

// A large packet the device hands over whole is cut into the segments the system would have
// handed over (the Python cutter says which), and each leaves as its own packet; a checksum the
// system left partial is finished first; what cannot be cut is dropped without a word.
TEST_F(TunReadLoopTest, OffloadedReadsLeaveAsTheSegmentsTheSystemWouldHaveSent) {
  auto pair = tun_tap_device::SocketpairDevice::new_();
  ASSERT_TRUE(pair) << pair.error().to_string();
  device_ = std::make_shared<OffloadingDevice>(std::move(pair->device));
  device_peer_ = std::move(pair->peer);

  // From our device's address to the peer's.
  const auto readdress = [](Bytes p) {
    const auto self = kSelf.octets();
    const auto peer = kPeer.octets();
    std::copy(self.begin(), self.end(), p.begin() + 12);
    std::copy(peer.begin(), peer.end(), p.begin() + 16);
    packet::test::set_ip_checksum(p);
    packet::test::set_transport_checksum(p);
    return p;
  };
  const Bytes large_tcp = readdress(packet::test::tcp_packet({.payload = 4321, .flags = 0x18}));
  const Bytes large_udp = readdress(packet::test::udp_packet(2500));
  const Bytes small_udp = readdress(packet::test::udp_packet(300));
  const auto expected =
      packet::test::oracle_segments({{"tcp", 1000, large_tcp}, {"udp", 1200, large_udp}});
  nlohmann::json complete_case = nlohmann::json::array();
  complete_case.push_back({{"packet", packet::test::hex(with_partial_checksum(small_udp))},
                           {"start", 20},
                           {"offset", 6}});
  const Bytes completed = packet::test::unhex(
      packet::test::ask_segment_oracle("complete", complete_case)[0]["packet"].get<std::string>());

  lyr::test::LogCapture logs;
  ASSERT_TRUE(start(session()));
  feed(device_peer_, offloaded(1, true, 1000, with_partial_checksum(large_tcp)));
  feed(device_peer_, offloaded(2, false, 1200, large_udp));
  feed(device_peer_, offloaded(1, false, 1000, large_udp));  // UDP read as TCP: cannot be cut
  feed(device_peer_, offloaded(0, true, 0, with_partial_checksum(small_udp)));

  std::vector<Bytes> want = expected[0];
  want.insert(want.end(), expected[1].begin(), expected[1].end());
  want.push_back(completed);
  const auto sent = context_->wait_sent(want.size());
  ASSERT_EQ(sent.size(), want.size());
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& s : sent) cases.push_back(peer_case(s.bytes));
  const auto answers = ask_oracle("open", cases);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].kind, Sent::Kind::ById) << i;
    EXPECT_EQ(opened(answers[i]).payload, want[i]) << i;
  }
  EXPECT_EQ(completed, small_udp) << "the finished checksum is the full one";
  EXPECT_TRUE(logs.lines().empty());
  device_stop_.stop();
  ASSERT_TRUE(device_stop_.wait_stopped(kLimit));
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
