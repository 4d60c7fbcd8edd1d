/*
 * Checks the IPv4 and ICMP views and the protocol-number mapping on small hand-made buffers. The
 * view tests build a byte vector, wrap it with new_, and then compare either what the accessors
 * return or the bytes of the vector itself, because the views write straight into the storage they
 * were given. The vector therefore has to outlive its view and keep its size. The tests share no
 * state and can run in any order.
 */
#include "packet/ipv4_packet.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "packet/icmp_packet.hpp"
#include "packet/ip_protocol.hpp"

namespace lyr::packet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ipv4::protocol::Protocol;

// Bytes after the first stay 0, the total-length field included, so the accepted cases below also
// show that new_ does not compare that field with the buffer size. len must be at least 1, since
// b[0] is written unchecked.
Bytes packet_of(std::uint8_t byte0, std::size_t len) {
  Bytes b(len, 0);
  b[0] = byte0;
  return b;
}

TEST(IpV4Packet, ConstructorChecksInOrder) {
  struct Case {
    std::uint8_t byte0;
    std::size_t len;
    const char* error;  // nullptr: accepted
    // Buffer size minus four times the low nibble of byte0: {0x46, 30} leaves 30 - 24 = 6.
    // Rejected cases put 0 here and it is not read.
    std::size_t payload_len;
  } cases[] = {
      {0x45, 19, "len < 20", 0},
      {0x60, 19, "len < 20", 0},  // length before version
      {0x60, 40, "not ipv4", 0},
      {0x6F, 20, "not ipv4", 0},  // version before header length
      {0x4F, 40, "head_len err", 0},
      {0x4F, 59, "head_len err", 0},
      {0x4F, 60, nullptr, 0},
      {0x45, 20, nullptr, 0},
      {0x46, 30, nullptr, 6},
      {0x44, 20, nullptr, 4},  // a header-length field below 5 is accepted when the bytes are there
      {0x40, 20, nullptr, 20},
  };
  for (const auto& c : cases) {
    Bytes b = packet_of(c.byte0, c.len);
    auto ip = IpV4Packet<>::new_(b);
    if (c.error) {
      ASSERT_FALSE(ip) << std::hex << int(c.byte0) << std::dec << " " << c.len;
      EXPECT_EQ(ip.error().message(), c.error);
      EXPECT_EQ(ip.error().kind(), ErrorKind::InvalidData);
    } else {
      ASSERT_TRUE(ip) << std::hex << int(c.byte0) << std::dec << " " << c.len;
      EXPECT_EQ(ip->payload().size(), c.payload_len);
    }
  }
}

TEST(IpV4Packet, ReadsAndRewritesAddresses) {
  // Low nibble 6 gives a 24-byte header, so 32 bytes leave a payload of 8 that starts at b[24].
  Bytes b = packet_of(0x46, 32);
  b[9] = 1;
  const Bytes src = {10, 26, 0, 2}, dst = {10, 26, 0, 3};
  std::copy(src.begin(), src.end(), b.begin() + 12);
  std::copy(dst.begin(), dst.end(), b.begin() + 16);
  b[24] = 0xAB;  // first payload byte, behind a 4-byte option

  auto ip = *IpV4Packet<>::new_(b);
  EXPECT_EQ(ip.protocol(), Protocol::Icmp);
  EXPECT_EQ(ip.source_ip(), Ipv4Addr(10, 26, 0, 2));
  EXPECT_EQ(ip.destination_ip(), Ipv4Addr(10, 26, 0, 3));
  EXPECT_EQ(ip.payload().size(), 8u);
  EXPECT_EQ(ip.payload()[0], 0xAB);
  ip.payload_mut()[1] = 0xCD;
  EXPECT_EQ(b[25], 0xCD);

  ASSERT_TRUE(ip.set_source_ip(Ipv4Addr(10, 26, 0, 3)));
  ASSERT_TRUE(ip.set_destination_ip(Ipv4Addr(10, 26, 0, 2)));
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 20), (Bytes{10, 26, 0, 3, 10, 26, 0, 2}));

  // A read-only view over the same bytes sees the same fields.
  const Bytes& cb = b;
  auto ro = *IpV4Packet<const std::uint8_t>::new_(cb);
  EXPECT_EQ(ro.destination_ip(), Ipv4Addr(10, 26, 0, 2));
}

// A header shorter than 20 bytes does not hold bytes 10..19: every writer refuses it and leaves
// all bytes as they were.
TEST(IpV4Packet, WritersRefuseAHeaderBelowTwentyBytes) {
  // Header lengths of 0, 4, 8, 12 and 16 bytes. The 28-byte buffer is long enough for new_ to
  // accept them all, so the refusal comes from the writers.
  for (std::uint8_t ihl = 0; ihl < 5; ++ihl) {
    Bytes b = packet_of(static_cast<std::uint8_t>(0x40 | ihl), 28);
    // A distinct value in each byte makes a stray write visible in the final comparison; byte 0 is
    // skipped to keep the version and header length.
    for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    const Bytes before = b;
    auto ip = *IpV4Packet<>::new_(b);
    // All three writers run before any result is checked, so the comparison with `before` covers
    // them together.
    const Status results[] = {ip.set_source_ip(Ipv4Addr(1, 2, 3, 4)),
                              ip.set_destination_ip(Ipv4Addr(5, 6, 7, 8)), ip.update_checksum()};
    for (const auto& st : results) {
      ASSERT_FALSE(st) << "ihl " << int(ihl);
      EXPECT_EQ(st.error().message(), "head_len err");
      EXPECT_EQ(st.error().kind(), ErrorKind::InvalidData);
    }
    EXPECT_EQ(b, before) << "ihl " << int(ihl);
  }
}

TEST(IpProtocol, EveryNumberMapsToItsVariant) {
  struct Case {
    std::uint8_t number;
    Protocol protocol;
  } cases[] = {
      {0, Protocol::Hopopt},  {1, Protocol::Icmp},      {6, Protocol::Tcp},
      {17, Protocol::Udp},    {41, Protocol::Ipv6},     {132, Protocol::Sctp},
      {142, Protocol::Rohc},  {143, Protocol::Unknown}, {252, Protocol::Unknown},
      {253, Protocol::Test1}, {254, Protocol::Test2},   {255, Protocol::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ipv4::protocol::from(c.number), c.protocol) << int(c.number);
  // n is an int because a std::uint8_t counter would wrap from 255 to 0 and never end the loop.
  for (int n = 0; n <= 255; ++n) {
    // Unassigned here are 143 to 252 and 255, 111 numbers that share one variant.
    const bool assigned = n <= 142 || n == 253 || n == 254;
    const Protocol p = ipv4::protocol::from(static_cast<std::uint8_t>(n));
    if (assigned) {
      EXPECT_EQ(static_cast<int>(p), n);
    } else {
      EXPECT_EQ(p, Protocol::Unknown) << n;
    }
  }
}

TEST(IcmpPacket, KindByType) {
  // Named types; every other type is Unknown.
  const std::pair<std::uint8_t, IcmpKind> known[] = {
      {0, IcmpKind::EchoReply},           {3, IcmpKind::DestinationUnreachable},
      {4, IcmpKind::SourceQuench},        {5, IcmpKind::Redirect},
      {8, IcmpKind::EchoRequest},         {9, IcmpKind::RouterAdvertisement},
      {10, IcmpKind::RouterSolicitation}, {11, IcmpKind::TimeExceeded},
      {12, IcmpKind::ParameterProblem},   {13, IcmpKind::Timestamp},
      {14, IcmpKind::TimestampReply},     {15, IcmpKind::InformationRequest},
      {16, IcmpKind::InformationReply},   {17, IcmpKind::AddressMaskRequest},
      {18, IcmpKind::AddressMaskReply},   {30, IcmpKind::Traceroute},
  };
  for (int type = 0; type <= 255; ++type) {
    IcmpKind expected = IcmpKind::Unknown;
    for (const auto& [t, k] : known) {
      if (t == type) expected = k;
    }
    Bytes b(8, 0);
    b[0] = static_cast<std::uint8_t>(type);
    EXPECT_EQ(IcmpPacket<>::new_(b)->kind(), expected) << type;
  }
  // Variants are numbered in the order of their types.
  for (std::size_t i = 0; i < std::size(known); ++i)
    EXPECT_EQ(static_cast<std::size_t>(known[i].second), i);
  // The table holds 16 kinds numbered 0 to 15, so Unknown comes right after them.
  EXPECT_EQ(static_cast<int>(IcmpKind::Unknown), 16);
}

TEST(IcmpPacket, ShorterThanEightBytesIsInvalidData) {
  for (std::size_t len : {0u, 7u}) {
    Bytes b(len);
    auto icmp = IcmpPacket<>::new_(b);
    ASSERT_FALSE(icmp) << len;
    EXPECT_EQ(icmp.error().kind(), ErrorKind::InvalidData);
  }
  Bytes eight(8);
  EXPECT_TRUE(IcmpPacket<>::new_(eight));
}

// The ninth byte of a 9-byte message is the high byte of a fifth word whose low byte is 0.
TEST(IcmpPacket, ChecksumCountsAnOddLastByteHigh) {
  Bytes reply = {0, 0, 0xFF, 0xFF, 0x12, 0x34, 0x00, 0x07, 0xAB};
  auto icmp = *IcmpPacket<>::new_(reply);
  icmp.update_checksum();
  // 1234 + 0007 + AB00 = BD3B -> 42C4.
  EXPECT_EQ(icmp.checksum(), 0x42C4);
  // The stored checksum now counts too: BD3B + 42C4 = FFFF, and its complement is 0.
  EXPECT_EQ(cal_checksum(reply), 0);
}

}  // namespace
}  // namespace lyr::packet
