// Decoding as the peers' encoders and malformed inputs exercise it. Each row states what
// protobuf must do with the bytes, so a library upgrade that changes a behaviour shows here.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "proto/codec.hpp"
#include "proto/message.pb.h"
#include "tests/support/log_capture.hpp"
#include "wire_bytes.hpp"

namespace lyr::test {
namespace {

using google::protobuf::Message;

using Factory = std::function<std::unique_ptr<Message>()>;
// Hides the concrete message type behind a function, so that one table can hold rows for different
// messages. Each call creates a fresh object, and no row sees content left by another.
template <class M>
Factory type() {
  return [] { return std::make_unique<M>(); };
}

// One accepted input with two expectations. The printed fields show what was understood, the
// re-encoded bytes show what would be passed on; the two can differ from the input in order,
// packing and dropped defaults.
struct DecodeCase {
  const char* name;
  Factory make;
  // Hex text for hex(); an empty string stands for a zero-length message, which is valid input.
  const char* input;
  // Fields print in field number order, not input order: lists_interleaved starts with
  // public_ports (13) yet prints udp_ports (12) first.
  const char* fields;     // ShortDebugString of the result (unknown fields by number)
  // An empty string here means that the result must encode to zero bytes, as when the input held
  // just default values.
  const char* reencoded;  // what encoding the result writes
};
// gtest finds this overload through the argument's namespace and prints the row name in failure
// output instead of a dump of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

// A tag is field number * 8 + wire type. In udp_ports_packed, 62 is field 12 with a length, E8 07
// is 0x68 + 7 * 128 = 1000 and D0 0F is 2000; encoding repeats tag 60 for each value because the
// schema keeps these lists unpacked. In uint32_wider_varint, 85 80 80 80 10 is 2^32 + 5, which is
// cut to 5. bool_above_32_bits holds 2^32, whose low 32 bits are zero, yet it must read as true. A
// negative enum number is sign-extended to 64 bits and so takes ten varint bytes.
const DecodeCase kDecodeCases[] = {
    // Repeated scalars: packed (tags 18, 98, 106), unpacked (21, 96, 104) and mixed.
    {"udp_ports_packed", type<PunchInfo>(), "62 04 E8 07 D0 0F", "udp_ports: 1000 udp_ports: 2000",
     "60 E8 07 60 D0 0F"},
    {"public_ip_list_packed", type<PunchInfo>(), "12 08 04 03 02 01 05 00 1A 0A",
     "public_ip_list: 16909060 public_ip_list: 169476101", "15 04 03 02 01 15 05 00 1A 0A"},
    {"public_ports_packed", type<PunchInfo>(), "6A 03 01 AC 02",
     "public_ports: 1 public_ports: 300", "68 01 68 AC 02"},
    {"udp_ports_mixed", type<PunchInfo>(), "60 01 62 02 02 03 60 04",
     "udp_ports: 1 udp_ports: 2 udp_ports: 3 udp_ports: 4", "60 01 60 02 60 03 60 04"},
    {"public_ip_list_mixed", type<PunchInfo>(), "15 01 00 00 00 12 04 02 00 00 00 15 03 00 00 00",
     "public_ip_list: 1 public_ip_list: 2 public_ip_list: 3",
     "15 01 00 00 00 15 02 00 00 00 15 03 00 00 00"},
    {"lists_interleaved", type<PunchInfo>(), "6A 01 07 60 05 68 08 62 01 06",
     "udp_ports: 5 udp_ports: 6 public_ports: 7 public_ports: 8", "60 05 60 06 68 07 68 08"},
    {"packed_empty", type<PunchInfo>(), "62 00 12 00", "", ""},
    // Empty input and defaults.
    {"device_list_zero_bytes", type<DeviceList>(), "", "", ""},
    {"defaults_written_explicitly_are_dropped", type<DeviceList>(), "08 00", "", ""},
    {"false_bool_dropped", type<HandshakeRequest>(), "10 00", "", ""},
    // Unknown fields stay and go after the known fields.
    {"unknown_varint_99", type<DeviceList>(), "98 06 05 08 07", "epoch: 7 99: 5", "08 07 98 06 05"},
    {"unknown_bytes_99", type<DeviceList>(), "9A 06 02 AB CD 08 07", R"(epoch: 7 99: "\253\315")",
     "08 07 9A 06 02 AB CD"},
    {"unknown_fixed_widths", type<RouteItem>(), "11 01 00 00 00 00 00 00 00 1D 02 00 00 00",
     "2: 0x0000000000000001 3: 0x00000002", "11 01 00 00 00 00 00 00 00 1D 02 00 00 00"},
    {"unknown_group", type<RouteItem>(), "A3 01 08 01 A4 01 0D 01 00 00 00",
     "next_ip: 1 20 { 1: 1 }", "0D 01 00 00 00 A3 01 08 01 A4 01"},
    {"unknowns_keep_their_order", type<DeviceList>(), "A0 06 02 08 01 98 06 01",
     "epoch: 1 100: 2 99: 1", "08 01 A0 06 02 98 06 01"},
    {"unknown_inside_nested_device", type<RegistrationResponse>(), "2A 05 98 06 05 18 01",
     "device_info_list { device_status: 1 99: 5 }", "2A 05 18 01 98 06 05"},
    {"no_field_1_in_punch_info", type<PunchInfo>(), "08 2A", "1: 42", "08 2A"},
    // A known number with another wire type is kept as unknown.
    {"bool_as_bytes", type<HandshakeRequest>(), "12 01 01 0A 01 61", R"(version: "a" 2: "\001")",
     "0A 01 61 12 01 01"},
    {"string_as_varint", type<HandshakeRequest>(), "08 05", "1: 5", "08 05"},
    {"fixed32_as_varint", type<RegistrationRequest>(), "30 05", "6: 5", "30 05"},
    {"udp_ports_as_fixed32", type<PunchInfo>(), "65 01 00 00 00", "12: 0x00000001",
     "65 01 00 00 00"},
    {"device_list_entry_as_varint", type<DeviceList>(), "10 01", "2: 1", "10 01"},
    // Repeated fields append, scalars keep the last value.
    {"repeated_message_appends", type<DeviceList>(), "12 02 18 01 08 09 12 02 18 02",
     "epoch: 9 device_info_list { device_status: 1 } device_info_list { device_status: 2 }",
     "08 09 12 02 18 01 12 02 18 02"},
    {"scalar_last_wins", type<DeviceList>(), "08 01 08 02", "epoch: 2", "08 02"},
    {"string_last_wins", type<HandshakeRequest>(), "0A 01 61 0A 01 62", R"(version: "b")",
     "0A 01 62"},
    {"fields_out_of_order", type<RegistrationRequest>(), "35 05 00 1A 0A 0A 01 74",
     R"(token: "t" virtual_ip: 169476101)", "0A 01 74 35 05 00 1A 0A"},
    // Bool: any non-zero varint is true.
    {"bool_two", type<HandshakeRequest>(), "10 02", "secret: true", "10 01"},
    {"bool_above_32_bits", type<HandshakeRequest>(), "10 80 80 80 80 10", "secret: true", "10 01"},
    {"bool_top_bit", type<HandshakeRequest>(), "10 80 80 80 80 80 80 80 80 80 01", "secret: true",
     "10 01"},
    {"bool_redundant_varint_zero", type<HandshakeRequest>(), "10 80 00", "", ""},
    // Enum numbers outside the enum stay numbers.
    {"nat_type_outside_enum", type<PunchInfo>(), "28 07", "nat_type: 7", "28 07"},
    {"punch_model_outside_enum", type<PunchInfo>(), "78 63", "punch_model: 99", "78 63"},
    {"nat_type_negative", type<ClientStatusInfo>(), "28 FF FF FF FF FF FF FF FF FF 01",
     "nat_type: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
    // uint32 fields keep the low 32 bits of a wider varint.
    {"uint32_wider_varint", type<PunchInfo>(), "18 85 80 80 80 10", "public_port: 5", "18 05"},
};

class DecodeRows : public testing::TestWithParam<DecodeCase> {};

// Decoding and re-encoding run on the same object, so a field that prints correctly but is lost or
// reordered on output still fails the row.
TEST_P(DecodeRows, FieldsAndReencoding) {
  const auto& c = GetParam();
  auto message = c.make();
  const Bytes input = hex(c.input);
  auto decoded = proto::decode_into(input, *message);
  // Stops the row here, since the message content means nothing after a failed decode.
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(message->ShortDebugString(), c.fields);
  std::string out;
  ASSERT_TRUE(proto::encode_into(*message, out));
  // The expected text goes through hex() and back, so spacing in the table does not matter for the
  // comparison.
  EXPECT_EQ(to_hex(out), to_hex(hex(c.reencoded)));
}

// The row name becomes part of the test name, so it has to be unique within the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protobuf, DecodeRows, testing::ValuesIn(kDecodeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One input that must be refused, together with the error it must give.
struct FailCase {
  const char* name;
  Factory make;
  const char* input;
  // Compared in full, not as a substring. For bad UTF-8 it includes protobuf's own sentence down
  // to the trailing space, so a change of wording in the library shows up here.
  const char* error;  // the whole error text
};
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

// Structural damage gives the same short message whatever its cause; bad UTF-8 also names the
// field, by the type that declares it, so a bad device name inside a DeviceList is reported as
// DeviceInfo.name. In group_ended_by_other_number, A3 01 is 163 = 20 * 8 + 3 and opens group 20,
// while AC 01 is 172 = 21 * 8 + 4 and closes group 21. In packed_fixed32_partial, three bytes
// cannot hold a four-byte element. ED A0 80 encodes a surrogate, which UTF-8 forbids.
const FailCase kFailCases[] = {
    {"varint_cut", type<RegistrationResponse>(), "0D 05 00 1A 0A 20 96",
     "failed to decode RegistrationResponse: malformed wire data"},
    {"tag_cut", type<DeviceList>(), "08 01 98", "failed to decode DeviceList: malformed wire data"},
    {"length_cut", type<HandshakeRequest>(), "0A",
     "failed to decode HandshakeRequest: malformed wire data"},
    {"string_overruns", type<HandshakeRequest>(), "0A 05 61",
     "failed to decode HandshakeRequest: malformed wire data"},
    {"fixed32_cut", type<RegistrationResponse>(), "0D 05 00",
     "failed to decode RegistrationResponse: malformed wire data"},
    {"unknown_fixed64_cut", type<DeviceList>(), "99 06 01 02",
     "failed to decode DeviceList: malformed wire data"},
    {"varint_over_10_bytes", type<RegistrationResponse>(), "20 FF FF FF FF FF FF FF FF FF FF 01",
     "failed to decode RegistrationResponse: malformed wire data"},
    {"wire_type_6", type<DeviceList>(), "0E 00",
     "failed to decode DeviceList: malformed wire data"},
    {"wire_type_7", type<DeviceList>(), "0F 00",
     "failed to decode DeviceList: malformed wire data"},
    {"field_number_0", type<DeviceList>(), "00 01",
     "failed to decode DeviceList: malformed wire data"},
    {"end_group_without_start", type<DeviceList>(), "0C",
     "failed to decode DeviceList: malformed wire data"},
    {"group_not_ended", type<RouteItem>(), "A3 01 08 01",
     "failed to decode RouteItem: malformed wire data"},
    {"group_ended_by_other_number", type<RouteItem>(), "A3 01 08 01 AC 01",
     "failed to decode RouteItem: malformed wire data"},
    {"packed_varint_cut", type<PunchInfo>(), "62 01 E8",
     "failed to decode PunchInfo: malformed wire data"},
    {"packed_fixed32_partial", type<PunchInfo>(), "12 03 01 02 03",
     "failed to decode PunchInfo: malformed wire data"},
    {"nested_length_overruns", type<DeviceList>(), "12 05 18 01",
     "failed to decode DeviceList: malformed wire data"},
    {"nested_content_cut", type<DeviceList>(), "12 01 18",
     "failed to decode DeviceList: malformed wire data"},
    {"invalid_utf8_byte", type<HandshakeRequest>(), "0A 01 FF",
     "failed to decode HandshakeRequest: String field 'HandshakeRequest.version' contains invalid "
     "UTF-8 data when parsing a protocol buffer. Use the 'bytes' type if you intend to send raw "
     "bytes. "},
    {"overlong_utf8", type<RegistrationRequest>(), "1A 02 C0 80",
     "failed to decode RegistrationRequest: String field 'RegistrationRequest.name' contains "
     "invalid UTF-8 data when parsing a protocol buffer. Use the 'bytes' type if you intend to "
     "send raw bytes. "},
    {"utf8_surrogate", type<HandshakeResponse>(), "22 03 ED A0 80",
     "failed to decode HandshakeResponse: String field 'HandshakeResponse.key_finger' contains "
     "invalid UTF-8 data when parsing a protocol buffer. Use the 'bytes' type if you intend to "
     "send raw bytes. "},
    {"invalid_utf8_in_nested_device", type<DeviceList>(), "08 01 12 03 0A 01 FF",
     "failed to decode DeviceList: String field 'DeviceInfo.name' contains invalid UTF-8 data when "
     "parsing a protocol buffer. Use the 'bytes' type if you intend to send raw bytes. "},
};

class DecodeFailures : public testing::TestWithParam<FailCase> {};

// Several rows begin with valid fields. varint_cut, for one, holds a complete virtual_ip before
// the cut varint, so a parser that just stopped at the damage would leave that address in the
// message.
TEST_P(DecodeFailures, WholeDecodeFailsAndLeavesNothing) {
  const auto& c = GetParam();
  auto message = c.make();
  // Must exist before the decode, as it has to see what is logged during that call.
  LogCapture logs;
  auto decoded = proto::decode_into(hex(c.input), *message);
  // The error is read below, so the test cannot go on after an unexpected success; the message
  // content is printed to show what was accepted.
  ASSERT_FALSE(decoded) << message->ShortDebugString();
  EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(decoded.error().message(), c.error);
  // The encoded size also counts unknown fields, so zero means that neither known nor unknown
  // content survived.
  EXPECT_EQ(message->ByteSizeLong(), 0u) << "half-decoded content left behind";
  // protobuf's own complaint became the error text; it is not logged a second time.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

INSTANTIATE_TEST_SUITE_P(Protobuf, DecodeFailures, testing::ValuesIn(kFailCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace lyr::test
