// The helpers the engine calls: payload spans, caller-provided buffers, address fields, text forms.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/ipv4_field.hpp"
#include "proto/message.pb.h"
#include "proto/text_form.hpp"
#include "protoc_oracle.hpp"
#include "tests/support/log_capture.hpp"
#include "wire_bytes.hpp"

namespace lyr::test {
namespace {

// The span covers 08 07 12 02 18 01: epoch 7, then a two-byte list entry with device_status 1. The
// FF bytes on both sides are deliberately bad wire data, so a decoder that started early or ran
// past the span would return an error instead of these values.
TEST(ProtoCodec, DecodesExactlyThePayloadSpan) {
  // A payload in the middle of a packet: the bytes around it would fail the decode if read.
  const Bytes packet = hex("FF FF 08 07 12 02 18 01 FF");
  auto list = proto::decode<DeviceList>(std::span(packet).subspan(2, 6));
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(list->epoch(), 7u);
  ASSERT_EQ(list->device_info_list_size(), 1);
  EXPECT_EQ(list->device_info_list(0).device_status(), 1u);

  // One byte more takes in the trailing FF. Its continuation bit promises another tag byte, the
  // span ends there, and the whole decode fails.
  EXPECT_FALSE(proto::decode<DeviceList>(std::span(packet).subspan(2, 7)));
}

// The first input leaves epoch 5, an unknown field 99 and one empty list entry. The second carries
// just a list entry, so decode_into must clear the message first: merging would keep the epoch and
// the unknown field and give two entries.
TEST(ProtoCodec, DecodeReplacesEarlierContent) {
  DeviceList list;
  ASSERT_TRUE(proto::decode_into(hex("08 05 98 06 01 12 00"), list));
  ASSERT_TRUE(proto::decode_into(hex("12 02 18 02"), list));
  EXPECT_EQ(list.ShortDebugString(), "device_info_list { device_status: 2 }");
}

TEST(ProtoCodec, EncodeIntoCallerBuffer) {
  RegistrationRequest request;
  request.set_version("1.2.16");
  request.set_virtual_ip(proto::to_fixed32(Ipv4Addr(10, 26, 0, 5)));
  // 2A is field 5 with a length, followed by six characters of version. 35 is field 6 as fixed32,
  // whose four bytes go lowest first. That makes 8 + 5 = 13 bytes.
  const Bytes expected = hex("2A 06 31 2E 32 2E 31 36 35 05 00 1A 0A");
  ASSERT_EQ(proto::encoded_size(request), expected.size());

  // The capacities are 18, 13, 12 and 0, so the exact fit and the first size that is too small are
  // both covered.
  struct Case {
    std::size_t capacity;
    bool fits;
  } cases[] = {{expected.size() + 5, true},
               {expected.size(), true},
               {expected.size() - 1, false},
               {0, false}};
  for (const auto& c : cases) {
    // The 0xEE filler makes writes beyond the encoding visible: with capacity 18, the last five
    // bytes must still be 0xEE.
    Bytes buffer(c.capacity, 0xEE);
    auto written = proto::encode_into(request, std::span(buffer));
    // This has to be an ASSERT, because the branches below read either the value or the error.
    ASSERT_EQ(written.ok(), c.fits) << c.capacity;
    if (c.fits) {
      ASSERT_EQ(*written, expected.size());
      EXPECT_EQ(to_hex(std::span(buffer).first(*written)), to_hex(expected));
      EXPECT_EQ(
          std::count(buffer.begin() + static_cast<std::ptrdiff_t>(*written), buffer.end(), 0xEE),
          static_cast<long>(c.capacity - *written))
          << "wrote past the encoding";
    } else {
      EXPECT_EQ(written.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(written.error().message(),
                fmt::format("failed to encode RegistrationRequest: needs 13 bytes, buffer has {}",
                            c.capacity));
    }
  }

  // An empty message fits an empty buffer.
  auto none = proto::encode_into(DeviceList(), std::span<std::uint8_t>());
  // Success with a count of zero is a valid result, distinct from a failure.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(ProtoCodec, EncodeIntoStringReplacesContent) {
  // The old text must be replaced, not appended to, also when the new encoding is empty as in the
  // second call.
  std::string out = "stale bytes";
  HandshakeRequest request;
  request.set_version("1.2.16");
  ASSERT_TRUE(proto::encode_into(request, out));
  EXPECT_EQ(to_hex(out), "0A 06 31 2E 32 2E 31 36");
  ASSERT_TRUE(proto::encode_into(DeviceList(), out));
  EXPECT_TRUE(out.empty());
}

// FF cannot occur in UTF-8, and C0 80 is an overlong form of NUL. Protobuf puts its complaint in a
// log message, which the codec must turn into the returned error.
TEST(ProtoCodec, RefusesToEncodeStringsNoPeerCouldDecode) {
  struct Case {
    const char* field;
    std::function<void(RegistrationRequest&)> set;
  } cases[] = {
      {"RegistrationRequest.name", [](auto& m) { m.set_name("dev\xFF"); }},
      {"RegistrationRequest.token", [](auto& m) { m.set_token(std::string("\xC0\x80", 2)); }},
  };
  for (const auto& c : cases) {
    RegistrationRequest request;
    request.set_version("1.2.16");
    c.set(request);
    LogCapture logs;
    std::string out = "stale";
    auto encoded = proto::encode_into(request, out);
    ASSERT_FALSE(encoded) << c.field;
    EXPECT_EQ(encoded.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(
        encoded.error().message(),
        fmt::format("failed to encode RegistrationRequest: String field '{}' contains invalid "
                    "UTF-8 data when serializing a protocol buffer. Use the 'bytes' type if "
                    "you intend to send raw bytes. ",
                    c.field));
    // A failed encode leaves the string empty, so neither the stale text nor a partial encoding
    // can be sent by mistake.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logs.lines().empty());
  }
  // Non-UTF-8 bytes fields are fine.
  RegistrationRequest request;
  request.set_client_secret_hash("\xFF\xFE");
  std::string out;
  EXPECT_TRUE(proto::encode_into(request, out));
}

TEST(ProtoCodec, ProtobufLogLinesOutsideCodecCallsReachOurLogger) {
  DeviceList list;
  ASSERT_TRUE(proto::decode_into({}, list));  // the handler is installed by the first codec call
  LogCapture logs;
  // The text parser fails on the non-numeric epoch and logs the reason itself. No codec call is
  // running to collect that line, so it must go to the logger.
  EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString("epoch: nope", &list));
  EXPECT_TRUE(logs.contains("lyr::proto::protobuf"))
      << (logs.lines().empty() ? "" : logs.lines()[0]);
}

TEST(ProtoIpv4Field, NumberIsBigEndianOctetsAndWireIsLittleEndian) {
  struct Case {
    Ipv4Addr addr;
    std::uint32_t value;
    const char* wire;  // RouteItem.next_ip
  } cases[] = {
      {Ipv4Addr(10, 26, 0, 5), 0x0A1A0005u, "0D 05 00 1A 0A"},
      {Ipv4Addr(255, 255, 255, 0), 0xFFFFFF00u, "0D 00 FF FF FF"},
      {Ipv4Addr(0, 0, 0, 1), 1u, "0D 01 00 00 00"},
      {Ipv4Addr::unspecified(), 0u, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto::to_fixed32(c.addr), c.value) << c.addr.to_string();
    EXPECT_EQ(proto::from_fixed32(c.value), c.addr);
    RouteItem item;
    item.set_next_ip(proto::to_fixed32(c.addr));
    std::string out;
    ASSERT_TRUE(proto::encode_into(item, out));
    EXPECT_EQ(to_hex(out), to_hex(hex(c.wire))) << c.addr.to_string();
  }
}

TEST(ProtoTextForm, DebugNamesTypeFieldsAndUnknowns) {
  HandshakeRequest request;
  ASSERT_TRUE(proto::decode_into(hex("0A 06 31 2E 32 2E 31 36 10 01 98 06 05"), request));
  EXPECT_EQ(proto::debug_text(request),
            R"(HandshakeRequest { version: "1.2.16" secret: true 99: 5 })");
  EXPECT_EQ(proto::debug_text(DeviceList()), "DeviceList {}");
}

TEST(ProtoTextForm, DisplayIsTextFormatProtocReads) {
  PunchInfo info;
  info.add_public_ip_list(proto::to_fixed32(Ipv4Addr(198, 18, 0, 7)));
  info.add_udp_ports(1000);
  info.add_udp_ports(2000);
  info.set_nat_type(Cone);
  info.set_punch_model(IPv4Udp);
  // The explicit length 4 keeps the leading NUL, which would otherwise end the literal. The four
  // bytes need octal, quote and backslash escapes in the text form.
  info.set_ipv6(std::string("\x00\xFF\"\\", 4));
  const std::string text = proto::display_text(info);
  EXPECT_EQ(text,
            R"(public_ip_list: 3323068423 nat_type: Cone ipv6: "\000\377\"\\" udp_ports: 1000)"
            R"( udp_ports: 2000 punch_model: IPv4Udp)");
  // Giving the text to protoc shows that the escapes and enum names read back as the same message,
  // not merely that they look right.
  auto theirs = protoc_encode("PunchInfo", text);
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  std::string ours;
  ASSERT_TRUE(proto::encode_into(info, ours));
  EXPECT_EQ(to_hex(ours), to_hex(*theirs));
}

}  // namespace
}  // namespace lyr::test
