// Joining TCP segments: what is joined must cut back (by the independent Python cutter) into
// exactly the segments that went in; everything else passes through unchanged and in order.

#include "packet/coalesce.hpp"

#include <gtest/gtest.h>

#include "offload_packets.hpp"
#include "packet/segment_offload.hpp"

namespace lyr::packet {
namespace {

using test::Bytes;

struct Out {
  Bytes packet;
  Segmentation segmentation;
};

std::vector<Out> drain_all(Coalescer& c) {
  std::vector<Out> out;
  c.drain([&](std::span<const std::span<const std::uint8_t>> pieces, Segmentation s) {
    Bytes whole;
    for (const auto& piece : pieces) whole.insert(whole.end(), piece.begin(), piece.end());
    out.push_back({std::move(whole), s});
  });
  EXPECT_TRUE(c.empty());
  return out;
}

std::vector<Out> coalesce(const std::vector<Bytes>& packets, Coalescer::Limits limits = {}) {
  Coalescer c(limits);
  for (const auto& p : packets) EXPECT_TRUE(c.add(p));
  return drain_all(c);
}

// Segments as the sender's own segmentation makes them: one large packet cut by our cutter.
std::vector<Bytes> segments_of(const test::TcpSpec& spec, std::uint16_t mss) {
  return test::cut_all(test::tcp_packet(spec), {SegmentKind::TcpV4, mss});
}

TEST(Coalescer, JoinedSegmentsCutBackIntoThemselves) {
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};
  const struct {
    const char* name;
    std::vector<Bytes> segments;
    std::uint16_t mss;
  } cases[] = {
      {"full segments and a short last one, PSH on it",
       segments_of({.payload = 5 * 1380 + 17, .flags = 0x18}, 1380), 1380},
      {"timestamps, 64 KiB of them",
       segments_of({.payload = 65535 - 52, .options = timestamps, .id = 0xFFF0}, 1368), 1368},
      {"all of one size", segments_of({.payload = 4 * 1000, .seq = 0xFFFFFF00}, 1000), 1000},
  };
  std::vector<test::OracleCut> cuts;
  std::vector<Out> joined;
  for (const auto& c : cases) {
    const auto out = coalesce(c.segments);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].segmentation.kind, SegmentKind::TcpV4) << c.name;
    EXPECT_EQ(out[0].segmentation.segment_size, c.mss) << c.name;
    const Bytes& j = out[0].packet;
    EXPECT_EQ(test::get16(j, 2), j.size()) << c.name;
    EXPECT_EQ(test::reference_sum(j, 0, 20), 0xFFFFu) << c.name << ": IPv4 header checksum";
    // The TCP checksum field holds the pseudo header's sum, for the system to finish.
    EXPECT_EQ(test::get16(j, 36), test::reference_pseudo_sum(j, 6, j.size() - 20)) << c.name;
    cuts.push_back({"tcp", c.mss, j});
  }
  const auto cut_back = test::oracle_segments(cuts);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cut_back[i], cases[i].segments) << cases[i].name;
  }
}

// A second segment that may not join the first: both go out as they came.
TEST(Coalescer, WhatMayNotJoinPassesUnchanged) {
  const auto pair = [](test::TcpSpec first, test::TcpSpec second) {
    return std::vector<Bytes>{test::tcp_packet(first), test::tcp_packet(second)};
  };
  const test::TcpSpec a{.payload = 1000, .id = 10, .seq = 5000};
  const auto next = [&a](test::TcpSpec s) {
    s.id = static_cast<std::uint16_t>(a.id + 1);
    s.seq = a.seq + 1000;
    s.fill = 99;
    return s;
  };
  std::vector<Bytes> bad_checksum = pair(a, next({.payload = 1000}));
  bad_checksum[1].back() ^= 1;
  std::vector<Bytes> bad_ip_checksum = pair(a, next({.payload = 1000}));
  bad_ip_checksum[1][10] ^= 1;
  // Fields no flag makes meaningful still come back from the first segment's header.
  std::vector<Bytes> other_urgent = pair(a, next({.payload = 1000}));
  test::put16(other_urgent[1], 38, 7);
  test::set_transport_checksum(other_urgent[1]);
  std::vector<Bytes> other_reserved = pair(a, next({.payload = 1000}));
  other_reserved[1][32] |= 0x01;
  test::set_transport_checksum(other_reserved[1]);
  std::vector<Bytes> too_large =
      pair({.payload = 40000, .id = 10, .seq = 5000}, {.payload = 25600, .id = 11, .seq = 45000});
  const struct {
    const char* name;
    std::vector<Bytes> packets;
  } cases[] = {
      {"TCP checksum wrong", bad_checksum},
      {"IPv4 checksum wrong", bad_ip_checksum},
      {"a gap in the sequence", pair(a,
                                     [&] {
                                       auto s = next({.payload = 1000});
                                       s.seq += 1;
                                       return s;
                                     }())},
      {"identification not the next", pair(a,
                                           [&] {
                                             auto s = next({.payload = 1000});
                                             s.id = 12;
                                             return s;
                                           }())},
      {"same identification", pair(a,
                                   [&] {
                                     auto s = next({.payload = 1000});
                                     s.id = a.id;
                                     return s;
                                   }())},
      {"PSH before the end",
       pair({.payload = 1000, .flags = 0x18, .id = 10, .seq = 5000}, next({.payload = 1000}))},
      {"longer than the first", pair(a, next({.payload = 1001}))},
      {"other acknowledgement", pair(a, next({.payload = 1000, .ack = 78}))},
      {"other window", pair(a, next({.payload = 1000, .window = 503}))},
      {"other urgent pointer", other_urgent},
      {"other reserved bits", other_reserved},
      {"other TTL", pair(a, next({.payload = 1000, .ttl = 63}))},
      {"other TOS", pair(a, next({.payload = 1000, .tos = 2}))},
      {"other DF", pair(a, next({.payload = 1000, .frag = 0}))},
      {"other options", pair({.payload = 1000, .options = {1, 1, 1, 1}, .id = 10, .seq = 5000},
                             next({.payload = 1000, .options = {1, 1, 1, 0}}))},
      {"SYN", pair(a, next({.payload = 1000, .flags = 0x12}))},
      {"FIN", pair(a, next({.payload = 1000, .flags = 0x11}))},
      {"URG", pair(a, next({.payload = 1000, .flags = 0x30}))},
      {"CWR", pair(a, next({.payload = 1000, .flags = 0x90}))},
      {"no payload", pair(a, next({.payload = 0}))},
      {"IPv4 options", pair({.payload = 1000, .id = 10, .seq = 5000, .ip_options = 4},
                            next({.payload = 1000, .ip_options = 4}))},
      {"more than 65,535 bytes together", too_large},
      {"UDP", std::vector<Bytes>{test::udp_packet(1000, 10), test::udp_packet(1000, 11)}},
  };
  for (const auto& c : cases) {
    const auto out = coalesce(c.packets);
    ASSERT_EQ(out.size(), c.packets.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].packet, c.packets[i]) << c.name << " " << i;
      EXPECT_EQ(out[i].segmentation.kind, SegmentKind::None) << c.name << " " << i;
    }
  }
}

// Nothing follows a segment shorter than the first: the system would cut it differently.
TEST(Coalescer, NothingJoinsAfterAShortSegment) {
  const std::vector<Bytes> packets = {
      test::tcp_packet({.payload = 1000, .id = 1, .seq = 0}),
      test::tcp_packet({.payload = 999, .id = 2, .seq = 1000}),
      test::tcp_packet({.payload = 999, .id = 3, .seq = 1999}),
  };
  const auto out = coalesce(packets);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].segmentation.kind, SegmentKind::TcpV4);
  EXPECT_EQ(out[0].packet.size(), packets[0].size() + 999);
  EXPECT_EQ(out[1].packet, packets[2]);
}

// Two flows interleaved join each within itself; a packet of a flow that may not join keeps its
// place, and what follows it starts anew, so a flow's order is never changed.
TEST(Coalescer, FlowsKeepTheirOrder) {
  auto a = segments_of({.payload = 3000, .id = 100, .seq = 1}, 1000);
  test::TcpSpec b_spec{.payload = 2000, .id = 500, .seq = 9};
  Bytes b_large = test::tcp_packet(b_spec);
  b_large[23] = 99;  // another source port: another flow
  test::set_ip_checksum(b_large);
  test::set_transport_checksum(b_large);
  const std::vector<Bytes> b = test::cut_all(b_large, {SegmentKind::TcpV4, 1000});
  ASSERT_EQ(b.size(), 2u);
  const Bytes pure_ack = test::tcp_packet({.payload = 0, .id = 103, .seq = 3001});
  const Bytes udp = test::udp_packet(40);

  const auto out = coalesce({a[0], b[0], udp, a[1], b[1], pure_ack, a[2]});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].segmentation.kind, SegmentKind::TcpV4);  // a0 + a1
  EXPECT_EQ(out[0].packet.size(), a[0].size() + 1000);
  EXPECT_EQ(out[1].segmentation.kind, SegmentKind::TcpV4);  // b0 + b1
  EXPECT_EQ(out[1].packet.size(), b_large.size());
  EXPECT_EQ(out[2].packet, udp);
  EXPECT_EQ(out[3].packet, pure_ack);
  EXPECT_EQ(out[4].packet, a[2]);  // after the ACK of its flow: alone
  EXPECT_EQ(test::get32(out[0].packet, 24), 1u);
  EXPECT_EQ(test::get32(out[1].packet, 24), 9u);
}

// A held packet of a flow is found behind its IPv4 options: it keeps its place, and the flow's
// next segment does not join the segment before it.
TEST(Coalescer, AFlowsPacketWithIpOptionsKeepsItsPlace) {
  const auto a = segments_of({.payload = 2000, .id = 10, .seq = 1}, 1000);
  const Bytes with_options = test::tcp_packet({.payload = 10, .id = 20, .ip_options = 4});
  const auto out = coalesce({a[0], with_options, a[1]});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].packet, a[0]);
  EXPECT_EQ(out[1].packet, with_options);
  EXPECT_EQ(out[2].packet, a[1]);
}

// A held packet too short for addresses and ports (the first bytes of a segment of the flow), last
// in a full room: the segment looking for its flow reads nothing past its end (the sanitizer build
// catches it), and both go out unchanged.
TEST(Coalescer, APacketShorterThanAFlowIsNotReadPastItsEnd) {
  const Bytes segment = test::tcp_packet({.payload = 100});
  for (const std::size_t short_len : {1u, 12u, 20u, 23u}) {
    SCOPED_TRACE(short_len);
    Coalescer c({.arena_bytes = 512, .packets = 8});
    const Bytes filler = test::udp_packet(512 - short_len - 28);
    const Bytes short_packet(segment.begin(), segment.begin() + static_cast<long>(short_len));
    ASSERT_TRUE(c.add(filler));
    ASSERT_TRUE(c.add(short_packet));
    EXPECT_FALSE(c.add(segment));  // no room left
    const auto out = drain_all(c);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].packet, filler);
    EXPECT_EQ(out[1].packet, short_packet);
  }
}

TEST(Coalescer, FullRoomRefusesUntilDrained) {
  const auto a = segments_of({.payload = 5000, .id = 1, .seq = 1}, 1000);
  const auto other = test::udp_packet(100);
  Coalescer c({.arena_bytes = 2500, .packets = 2});
  EXPECT_TRUE(c.add(a[0]));
  EXPECT_TRUE(c.add(a[1]));                   // joins: 1000 more bytes
  EXPECT_FALSE(c.add(a[2]));                  // no room for its payload
  EXPECT_TRUE(c.add(other));                  // a second packet fits
  EXPECT_FALSE(c.add(test::udp_packet(10)));  // but no third
  auto out = drain_all(c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].packet.size(), a[0].size() + 1000);
  EXPECT_EQ(out[1].packet, other);
  EXPECT_TRUE(c.add(a[2]));
  EXPECT_FALSE(c.add(test::udp_packet(3000)));  // larger than the whole room, even when empty
  out = drain_all(c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet, a[2]);
}

}  // namespace
}  // namespace lyr::packet
