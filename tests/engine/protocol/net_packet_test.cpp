/*
 * Checks the packet header's layout and limits through its three storage forms: an owned vector, a
 * fixed array and a borrowed span. The tests set fields through the setters, then compare raw
 * bytes or read the fields back, so a bit in the wrong place shows even when setter and getter
 * agree with each other. The header takes 12 bytes, and a packet built for encryption also keeps
 * 60 bytes of its buffer out of the data length.
 */
#include "protocol/net_packet.hpp"

#include <gtest/gtest.h>

namespace lyr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An encrypting packet needs 12 + 60 = 72 bytes at least: 72 leaves a data length of 12, and 1460
// leaves 1400. A length of 71 fails with a different message from a short plain buffer.
TEST(NetPacket, ConstructorLengthLimits) {
  struct Case {
    std::size_t len;
    bool encrypt;
    const char* error;  // nullptr: accepted
    std::size_t data_len;
  } cases[] = {
      {12, false, nullptr, 12},
      {11, false, "data_len too short", 0},
      {0, false, "data_len too short", 0},
      {72, true, nullptr, 12},
      {71, true, "length overflow", 0},
      {1460, true, nullptr, 1400},
  };
  for (const auto& c : cases) {
    auto p = c.encrypt ? OwnedPacket::new_encrypt(Bytes(c.len)) : OwnedPacket::new_(Bytes(c.len));
    if (c.error) {
      ASSERT_FALSE(p) << c.len;
      EXPECT_EQ(p.error().message(), c.error);
      EXPECT_EQ(p.error().kind(), ErrorKind::InvalidData);
    } else {
      ASSERT_TRUE(p) << c.len;
      EXPECT_EQ(p->data_len(), c.data_len);
      EXPECT_EQ(p->payload().size(), c.data_len - 12);
    }
  }
}

TEST(NetPacket, TtlNibbles) {
  auto p = *ArrayPacket<72>::new_encrypt({});
  // first_set_ttl writes the value into both halves of byte 3, while set_ttl changes the low half
  // only. The high half thus keeps the starting value, and 15 - 14 + 1 = 2 counts the hops.
  p.first_set_ttl(15);
  EXPECT_EQ(p.raw_buffer()[3], 0xFF);
  p.set_ttl(14);
  EXPECT_EQ(p.raw_buffer()[3], 0xFE);
  EXPECT_EQ(p.source_ttl() - p.ttl() + 1, 2);
  p.first_set_ttl(6);
  EXPECT_EQ(p.raw_buffer()[3], 0x66);
}

// The low half of byte 0 holds the version and the top three bits hold flags. Bit 0x10 belongs to
// neither: from 0x10, version 2 and the three flags give 0xF2, and clearing the flags gives 0x12.
TEST(NetPacket, ByteZeroRewritesKeepReservedBit) {
  Bytes b(12, 0);
  b[0] = 0xC5;
  auto p = *OwnedPacket::new_(b);
  p.set_default_version();
  EXPECT_EQ(p.raw_buffer()[0], 0xC2);
  p.raw_buffer()[0] = 0x10;
  p.set_default_version();
  p.set_encrypt_flag(true);
  p.set_gateway_flag(true);
  p.set_extension_flag(true);
  EXPECT_EQ(p.raw_buffer()[0], 0xF2);
  p.set_encrypt_flag(false);
  p.set_gateway_flag(false);
  p.set_extension_flag(false);
  EXPECT_EQ(p.raw_buffer()[0], 0x12);
  EXPECT_EQ(p.version(), 2);
}

TEST(NetPacket, HeaderFieldsAndPayload) {
  Bytes b(12 + 3 + 60, 0xAA);
  auto p = *OwnedPacket::new_encrypt(std::move(b));
  p.set_protocol(protocol::Protocol::Service);
  p.set_transport_protocol(protocol::service::HandshakeRequest);
  p.set_source(Ipv4Addr(0, 0, 0, 2));
  p.set_destination(Ipv4Addr(0, 0, 0, 1));
  ASSERT_TRUE(p.set_payload(Bytes{1, 2, 3}));
  EXPECT_EQ(p.protocol(), protocol::Protocol::Service);
  EXPECT_EQ(p.transport_protocol(), 5);
  EXPECT_EQ(p.source(), Ipv4Addr(0, 0, 0, 2));
  EXPECT_EQ(p.destination().to_string(), "0.0.0.1");
  EXPECT_EQ(Bytes(p.payload().begin(), p.payload().end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(p.buffer().size(), 15u);
  EXPECT_EQ(p.spare_len(), 60u);

  // A payload one byte too long fails and leaves the buffer unchanged.
  const Bytes before(p.raw_buffer().begin(), p.raw_buffer().end());
  auto st = p.set_payload(Bytes{9, 9, 9, 9});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "data_len - 12 != payload.len");
  EXPECT_EQ(Bytes(p.raw_buffer().begin(), p.raw_buffer().end()), before);

  // The data length must stay between the 12-byte header and the whole 75-byte buffer. At 75 the
  // payload takes in the spare bytes too: 75 - 12 = 63.
  EXPECT_EQ(p.set_data_len(11).error().message(), "data_len invalid");
  EXPECT_EQ(p.set_data_len(76).error().message(), "data_len invalid");
  EXPECT_TRUE(p.set_data_len(75));
  EXPECT_EQ(p.payload().size(), 63u);
}

// The packet holds a view and no copy, so the address shows up in the caller's array, at bytes 8
// to 11 in network order.
TEST(NetPacket, BorrowedSliceWritesThrough) {
  std::array<std::uint8_t, 16> storage{};
  auto p = *SpanPacket::new_(std::span<std::uint8_t>(storage));
  p.set_destination(Ipv4Addr(10, 0, 0, 1));
  EXPECT_EQ(storage[8], 10);
  EXPECT_EQ(storage[11], 1);
}

}  // namespace
}  // namespace lyr
