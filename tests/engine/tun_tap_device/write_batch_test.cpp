// Device writes held for a receive batch: joined where the device takes joined writes, written at
// once where it does not, and never written to a device that left the adapter meanwhile.

#include "tun_tap_device/write_batch.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "packet/segment_offload.hpp"
#include "tests/engine/packet/offload_packets.hpp"
#include "tests/support/log_capture.hpp"
#include "tun_tap_device/device_adapter.hpp"

namespace lyr::tun_tap_device {
namespace {

using packet::test::Bytes;

// Records every write, whole, with its segmentation.
class RecordingDevice final : public Device {
 public:
  explicit RecordingDevice(bool segmented) : segmented_(segmented) {}
  struct Write {
    Bytes bytes;
    packet::Segmentation segmentation;
  };

  const std::string& name() const override { return name_; }
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    return Error("no reads here", ErrorKind::Unsupported);
  }
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mutex_);
    writes_.push_back({Bytes(packet.begin(), packet.end()), {}});
    return packet.size();
  }
  Status shutdown() override { return {}; }
  bool takes_segmented() const override { return segmented_; }
  Result<std::size_t> write_segmented(std::span<const std::span<const std::uint8_t>> pieces,
                                      packet::Segmentation segmentation) override {
    Bytes whole;
    for (const auto& p : pieces) whole.insert(whole.end(), p.begin(), p.end());
    std::lock_guard lock(mutex_);
    writes_.push_back({whole, segmentation});
    return whole.size();
  }

  std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  const bool segmented_;
  const std::string name_ = "rec0";
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
};

// Three segments of one flow, as a sender's segmentation cut them.
std::vector<Bytes> three_segments() {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < 3; ++i) {
    out.push_back(packet::test::tcp_packet(
        {.payload = 1000, .id = static_cast<std::uint16_t>(7 + i), .seq = 100 + 1000 * i}));
  }
  return out;
}

struct Batch {
  Batch() { WriteBatch::open(); }
  ~Batch() { WriteBatch::close(); }
};

TEST(WriteBatch, JoinsForADeviceThatTakesJoinedWritesAndWritesAtTheEnd) {
  auto device = std::make_shared<RecordingDevice>(true);
  DeviceAdapter adapter;
  adapter.insert(device);
  const auto segments = three_segments();
  const Bytes udp = packet::test::udp_packet(100);
  {
    Batch batch;
    for (const auto& s : segments) ASSERT_EQ(*adapter.write(s), s.size());
    ASSERT_EQ(*adapter.write(udp), udp.size());
    EXPECT_TRUE(device->writes().empty()) << "held until the batch ends";
  }
  const auto writes = device->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].segmentation.kind, packet::SegmentKind::TcpV4);
  EXPECT_EQ(writes[0].segmentation.segment_size, 1000);
  EXPECT_EQ(writes[0].bytes.size(), segments[0].size() + 2000);
  EXPECT_EQ(writes[1].bytes, udp);
  EXPECT_EQ(writes[1].segmentation.kind, packet::SegmentKind::None);

  // Without a batch: at once, one write a packet.
  ASSERT_TRUE(adapter.write(segments[0]));
  EXPECT_EQ(device->writes().size(), 3u);
}

TEST(WriteBatch, ADeviceWithoutJoinedWritesIsWrittenAtOnce) {
  auto device = std::make_shared<RecordingDevice>(false);
  DeviceAdapter adapter;
  adapter.insert(device);
  const auto segments = three_segments();
  Batch batch;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ASSERT_TRUE(adapter.write(segments[i]));
    ASSERT_EQ(device->writes().size(), i + 1);
    EXPECT_EQ(device->writes()[i].bytes, segments[i]);
  }
}

TEST(WriteBatch, NoDeviceFailsAtOnceAndARemovedOneIsNotWritten) {
  DeviceAdapter adapter;
  const auto segments = three_segments();
  {
    Batch batch;
    auto none = adapter.write(segments[0]);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "not tun device");
  }
  auto device = std::make_shared<RecordingDevice>(true);
  adapter.insert(device);
  test::LogCapture logs;
  {
    Batch batch;
    ASSERT_TRUE(adapter.write(segments[0]));
    adapter.remove();
  }
  EXPECT_TRUE(device->writes().empty());
  EXPECT_TRUE(logs.contains("not tun device"));
}

TEST(WriteBatch, NestedBatchesWriteAtTheOuterEndAndLargePacketsGoAtOnceInOrder) {
  auto device = std::make_shared<RecordingDevice>(true);
  DeviceAdapter adapter;
  adapter.insert(device);
  const auto segments = three_segments();
  const Bytes large = packet::test::udp_packet(packet::Coalescer::Limits{}.arena_bytes);
  {
    Batch outer;
    {
      Batch inner;
      ASSERT_TRUE(adapter.write(segments[0]));
    }
    EXPECT_TRUE(device->writes().empty());
    ASSERT_TRUE(adapter.write(large));
    // What was held went first, then the packet that never fits the room.
    ASSERT_EQ(device->writes().size(), 2u);
    EXPECT_EQ(device->writes()[0].bytes, segments[0]);
    EXPECT_EQ(device->writes()[1].bytes, large);
    ASSERT_TRUE(adapter.write(segments[1]));
  }
  ASSERT_EQ(device->writes().size(), 3u);
  EXPECT_EQ(device->writes()[2].bytes, segments[1]);
}

// The thread keeps its batch for its life, but nothing of the adapters it wrote through: an
// engine gone without removing its device (its adapters destroyed) lets the device go.
TEST(WriteBatch, AnEndedBatchKeepsNoDeviceAlive) {
  auto device = std::make_shared<RecordingDevice>(true);
  const std::weak_ptr<RecordingDevice> watch = device;
  {
    DeviceAdapter adapter;
    adapter.insert(std::move(device));
    Batch batch;
    ASSERT_TRUE(adapter.write(three_segments()[0]));
  }
  EXPECT_TRUE(watch.expired());
}

// Two adapters (two engines in one process) in one batch: each gets its own packets.
TEST(WriteBatch, EachAdapterGetsItsOwnPackets) {
  auto first = std::make_shared<RecordingDevice>(true);
  auto second = std::make_shared<RecordingDevice>(true);
  DeviceAdapter a;
  DeviceAdapter b;
  a.insert(first);
  b.insert(second);
  const auto segments = three_segments();
  {
    Batch batch;
    ASSERT_TRUE(a.write(segments[0]));
    ASSERT_TRUE(b.write(segments[1]));
    ASSERT_TRUE(a.write(segments[2]));
  }
  ASSERT_EQ(first->writes().size(), 2u);
  ASSERT_EQ(second->writes().size(), 1u);
  EXPECT_EQ(first->writes()[0].bytes, segments[0]);
  EXPECT_EQ(second->writes()[0].bytes, segments[1]);
  EXPECT_EQ(first->writes()[1].bytes, segments[2]);
}

}  // namespace
}  // namespace lyr::tun_tap_device
