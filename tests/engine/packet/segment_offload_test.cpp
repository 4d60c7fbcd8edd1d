// Cutting large TCP and UDP packets as the kernel's segmentation does, against an independent
// Python cutter (segment_oracle.py) and a plain reference sum.

#include "packet/segment_offload.hpp"

#include <gtest/gtest.h>

#include "offload_packets.hpp"

namespace lyr::packet {
namespace {

using test::Bytes;

std::vector<Bytes> cut(const Bytes& packet, Segmentation segmentation) {
  return test::cut_all(packet, segmentation);
}

// A packet as the kernel hands it over: the transport checksum only partial (pseudo header).
Bytes with_partial_checksum(Bytes p) {
  const std::size_t ihl = (p[0] & 0x0Fu) * 4u;
  const std::size_t at = ihl + (p[9] == 6 ? 16 : 6);
  // The folded sum is stored without complementing it; the cutter or complete_checksum then has to
  // finish it. The IPv4 checksum stays valid because it covers only the IP header.
  test::put16(p, at,
              static_cast<std::uint16_t>(test::reference_pseudo_sum(p, p[9], p.size() - ihl)));
  return p;
}

// The cutter's output has to equal the oracle's byte for byte, headers and checksums included.
// Some inputs carry a full transport checksum and others only the partial one; both kinds are
// compared the same way.
TEST(SegmentPlan, CutsAsTheKernelDoes) {
  // 12 bytes: two NOPs, then option kind 8 of length 10 with the values 1 and 2. They raise the
  // TCP header to 32 bytes, hence the 52 bytes of headers taken off 65535 below.
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const struct {
    const char* name;
    Bytes packet;
    Segmentation segmentation;
    // Payload divided by segment size, rounded up: 4321 / 1000 gives 5 with 321 bytes in the last,
    // and 65483 / 1368 gives 48 with 1187 in the last.
    std::size_t segments;
  } cases[] = {
      {"TCP, a short last segment, FIN PSH CWR",
       test::tcp_packet({.payload = 4321, .flags = 0x10 | 0x08 | 0x01 | 0x80}),
       {SegmentKind::TcpV4, 1000},
       5},
      {"TCP with timestamps, 64 KiB as the kernel sends",
       with_partial_checksum(test::tcp_packet({.payload = 65535 - 52, .options = timestamps})),
       {SegmentKind::TcpV4, 1368},
       48},
      {"TCP identification and sequence wrap",
       test::tcp_packet({.payload = 3000, .id = 0xFFFE, .seq = 0xFFFFF000}),
       {SegmentKind::TcpV4, 1000},
       3},
      {"TCP one segment",
       test::tcp_packet({.payload = 1000, .flags = 0x18}),
       {SegmentKind::TcpV4, 1000},
       1},
      {"TCP after IPv4 options",
       test::tcp_packet({.payload = 2500, .ip_options = 8}),
       {SegmentKind::TcpV4, 1200},
       3},
      {"UDP, a short last segment",
       with_partial_checksum(test::udp_packet(3001)),
       {SegmentKind::UdpV4, 1200},
       3},
      {"UDP one byte a segment", test::udp_packet(5), {SegmentKind::UdpV4, 1}, 5},
  };
  std::vector<test::OracleCut> cuts;
  for (const auto& c : cases) {
    cuts.push_back({c.segmentation.kind == SegmentKind::TcpV4 ? "tcp" : "udp",
                    c.segmentation.segment_size, c.packet});
  }
  const auto expected = test::oracle_segments(cuts);
  // Fatal, because the loop below indexes expected by case.
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto ours = cut(c.packet, c.segmentation);
    // The hand-counted number guards against the cutter and the oracle agreeing on a wrong count.
    EXPECT_EQ(ours.size(), c.segments) << c.name;
    EXPECT_EQ(ours, expected[i]) << c.name;
  }
}

// A TCP checksum that comes to 0 stays 0 (the kernel's segmentation leaves it); a UDP one goes
// out as 0xFFFF, since 0 there means "no checksum".
TEST(SegmentPlan, ChecksumThatComesToZero) {
  for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
    Bytes p = protocol == 6 ? test::tcp_packet({.payload = 100}) : test::udp_packet(100);
    const std::size_t ihl = 20;
    const std::size_t field = ihl + (protocol == 6 ? 16 : 6);
    // The last two bytes are free payload used to steer the sum. Both packets have an even
    // transport length (120 and 108), so these bytes form one whole word.
    test::put16(p, p.size() - 2, 0);
    test::put16(p, field, 0);
    const std::uint32_t sum = test::reference_sum(
        p, ihl, p.size(), test::reference_pseudo_sum(p, protocol, p.size() - ihl));
    // For a sum of 0x1234 the word becomes 0xEDCB; together they make 0xFFFF, whose complement is
    // the 0 wanted.
    test::put16(p, p.size() - 2, static_cast<std::uint16_t>(~sum));  // now the sum is 0xFFFF
    const auto kind = protocol == 6 ? SegmentKind::TcpV4 : SegmentKind::UdpV4;
    const auto ours = cut(p, {kind, 1000});
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(test::get16(ours[0], field), protocol == 6 ? 0x0000 : 0xFFFF) << int{protocol};
  }
}

TEST(SegmentPlan, RefusesWhatTheSystemNeverHandsOver) {
  // The field will say 3000 while the packet has 3040 bytes.
  Bytes wrong_length = test::tcp_packet({.payload = 3000});
  test::put16(wrong_length, 2, 3000);
  Bytes short_tcp_header = test::tcp_packet({.payload = 0});
  // Byte 32 is TCP byte 12 behind a 20-byte IPv4 header; its high nibble 4 claims a 16-byte
  // header.
  short_tcp_header[32] = 0x40;  // data offset 4 words
  Bytes tcp_header_past_end = test::tcp_packet({.payload = 0});
  tcp_header_past_end[32] = 0xF0;
  Bytes ip_header_past_end = test::tcp_packet({.payload = 10});
  // Claims a 60-byte IPv4 header in a packet of 50 bytes.
  ip_header_past_end[0] = 0x4F;
  // In the fragment cases 0x2000 is the more-fragments flag and 0x0010 a nonzero offset. The last
  // UDP case has a matching total length of 24 but only 4 bytes behind the IPv4 header.
  const struct {
    const char* name;
    Bytes packet;
    Segmentation segmentation;
  } cases[] = {
      {"fragment", test::tcp_packet({.payload = 3000, .frag = 0x2000}), {SegmentKind::TcpV4, 1000}},
      {"fragment offset",
       test::tcp_packet({.payload = 3000, .frag = 0x0010}),
       {SegmentKind::TcpV4, 1000}},
      {"total length not the bytes", wrong_length, {SegmentKind::TcpV4, 1000}},
      {"UDP cut as TCP", test::udp_packet(3000), {SegmentKind::TcpV4, 1000}},
      {"TCP cut as UDP", test::tcp_packet({.payload = 3000}), {SegmentKind::UdpV4, 1000}},
      {"no payload", test::tcp_packet({.payload = 0}), {SegmentKind::TcpV4, 1000}},
      {"segment size 0", test::tcp_packet({.payload = 3000}), {SegmentKind::TcpV4, 0}},
      {"no segmentation", test::tcp_packet({.payload = 3000}), {SegmentKind::None, 1000}},
      {"TCP header below 20", short_tcp_header, {SegmentKind::TcpV4, 1000}},
      {"TCP header past the end", tcp_header_past_end, {SegmentKind::TcpV4, 1000}},
      {"IPv4 header past the end", ip_header_past_end, {SegmentKind::TcpV4, 1000}},
      {"IPv6",
       Bytes{0x60, 0, 0, 0, 0, 0, 6, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {SegmentKind::TcpV4, 1000}},
      {"19 bytes", Bytes(19, 0x45), {SegmentKind::UdpV4, 1000}},
      {"UDP header past the end",
       Bytes{0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 2},
       {SegmentKind::UdpV4, 1000}},
  };
  for (const auto& c : cases) {
    auto plan = SegmentPlan::new_(c.packet, c.segmentation);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().kind(), ErrorKind::InvalidData) << c.name;
  }
}

TEST(SegmentPlan, ASegmentThatDoesNotFitIsRefused) {
  const Bytes p = test::tcp_packet({.payload = 3000});
  auto plan = SegmentPlan::new_(p, {SegmentKind::TcpV4, 1000});
  ASSERT_TRUE(plan);
  // A full segment takes 20 + 20 + 1000 = 1040 bytes, so this room is one byte short.
  Bytes room(1039);
  EXPECT_FALSE(plan->write(0, room));
  room.resize(1040);
  EXPECT_TRUE(plan->write(0, room));
  // 3000 bytes in steps of 1000 make segments 0 to 2; index 3 is refused even though the room
  // would do.
  EXPECT_FALSE(plan->write(3, room));
}

TEST(CompleteChecksum, FinishesWhatThePseudoHeaderStarted) {
  const struct {
    const char* name;
    Bytes packet;
    std::size_t offset;
  } cases[] = {
      {"TCP", with_partial_checksum(test::tcp_packet({.payload = 1333})), 16},
      {"TCP, odd length", with_partial_checksum(test::tcp_packet({.payload = 1})), 16},
      {"UDP", with_partial_checksum(test::udp_packet(777)), 6},
  };
  nlohmann::json oracle_cases = nlohmann::json::array();
  for (const auto& c : cases) {
    // start is 20 because none of these packets has IPv4 options, and offset counts from start.
    oracle_cases.push_back({{"packet", test::hex(c.packet)}, {"start", 20}, {"offset", c.offset}});
  }
  const auto answers = test::ask_segment_oracle("complete", oracle_cases);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // complete_checksum writes into its buffer, so it gets a copy and the case stays as it was
    // sent to the oracle.
    Bytes p = cases[i].packet;
    ASSERT_TRUE(complete_checksum(p, 20, cases[i].offset)) << cases[i].name;
    EXPECT_EQ(test::hex(p), answers[i]["packet"].get<std::string>()) << cases[i].name;
    // The finished checksum verifies by the reference sum.
    EXPECT_EQ(
        test::reference_sum(p, 20, p.size(), test::reference_pseudo_sum(p, p[9], p.size() - 20)),
        0xFFFFu)
        << cases[i].name;
  }
  // 38 bytes, indexes 0 to 37. An offset of 17 from 20 puts the two-byte field at 37 and 38, while
  // offset 6 is the real UDP field and succeeds.
  Bytes p = test::udp_packet(10);
  EXPECT_FALSE(complete_checksum(p, 20, 17));  // field past the end
  EXPECT_FALSE(complete_checksum(p, 39, 0));   // one byte left for the field
  EXPECT_FALSE(complete_checksum(p, 100, 0));  // start past the end
  EXPECT_TRUE(complete_checksum(p, 20, 6));
}

}  // namespace
}  // namespace lyr::packet
