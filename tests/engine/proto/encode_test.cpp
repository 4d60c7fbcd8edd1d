// Our encodings against protoc's (an independent encoder reading the same schema) and against
// the byte forms peers expect.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "proto/codec.hpp"
#include "proto/ipv4_field.hpp"
#include "proto/message.pb.h"
#include "protoc_oracle.hpp"
#include "wire_bytes.hpp"

namespace lyr::test {
namespace {

using google::protobuf::Message;
using proto::to_fixed32;

// Describes one message twice, in C++ and in protobuf text, so that two independent encoders can
// be compared on it.
struct EncodeCase {
  const char* name;
  // Returns a new message on each call, with its type hidden so that rows of different types fit
  // in one table.
  std::function<std::unique_ptr<Message>()> build;
  // Must list what the encoder should see, not each setter call: a field set to its default value
  // is left out of the text.
  const char* protoc_text;  // the same message in text format, for protoc --encode
  // An empty string is not the same as nullptr: it pins the encoding to zero bytes, while nullptr
  // skips this check.
  const char* wire;         // the exact bytes, where they are pinned down; nullptr: protoc only
};
// Makes gtest name the row in failure output instead of dumping its members.
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}

// M has to be given explicitly, because it cannot be deduced from a generic lambda. The returned
// function keeps its own copy of fill, since the temporary passed in is gone by the time the test
// runs.
template <class M>
std::function<std::unique_ptr<Message>()> make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

const EncodeCase kEncodeCases[] = {
    {"handshake_request_plain", make<HandshakeRequest>([](auto& m) {
       m.set_version("1.2.16");
       // Setting false or an empty string equals not setting the field, so just the version
       // reaches the wire.
       m.set_secret(false);
       m.set_key_finger("");
     }),
     R"(version: "1.2.16")", "0A 06 31 2E 32 2E 31 36"},
    {"handshake_request_secret", make<HandshakeRequest>([](auto& m) {
       m.set_version("1.2.16");
       m.set_secret(true);
       m.set_key_finger("k+/=");
     }),
     R"(version: "1.2.16" secret: true key_finger: "k+/=")",
     "0A 06 31 2E 32 2E 31 36 10 01 1A 04 6B 2B 2F 3D"},
    {"handshake_response", make<HandshakeResponse>([](auto& m) {
       m.set_version("2.0");
       m.set_secret(true);
       // The length is needed because of the NUL in the middle; without it the key would stop
       // after the first byte, 0x30, which the text form shows as the character 0.
       m.set_public_key(std::string("\x30\x00\xFF", 3));
       m.set_key_finger("fp");
     }),
     R"(version: "2.0" secret: true public_key: "0\000\377" key_finger: "fp")", nullptr},
    {"secret_handshake_request", make<SecretHandshakeRequest>([](auto& m) {
       m.set_token("tok");
       m.set_key(std::string(32, '\x00'));
     }),
     R"(token: "tok" key: "\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000)"
     R"(\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000")",
     nullptr},
    {"registration_request_virtual_ip", make<RegistrationRequest>([](auto& m) {
       // 10 * 2^24 + 26 * 2^16 + 5 = 169476101, the number that the protoc text has to use.
       m.set_virtual_ip(to_fixed32(Ipv4Addr(10, 26, 0, 5)));
     }),
     "virtual_ip: 169476101", "35 05 00 1A 0A"},
    {"registration_request_unspecified_ip_absent", make<RegistrationRequest>([](auto& m) {
       // The unspecified address is 0 and is therefore dropped, so a receiver cannot tell it from
       // a field that was not set.
       m.set_virtual_ip(to_fixed32(Ipv4Addr::unspecified()));
     }),
     "", ""},
    {"registration_request_full", make<RegistrationRequest>([](auto& m) {
       m.set_token("token");
       m.set_device_id("dev-1");
       // Non-ASCII text is accepted in a string field as long as it is valid UTF-8.
       m.set_name("名字");
       m.set_is_fast(true);
       m.set_version("1.2.16");
       m.set_virtual_ip(to_fixed32(Ipv4Addr(10, 26, 0, 5)));
       m.set_allow_ip_change(true);
       m.set_client_secret(true);
       m.set_client_secret_hash(
           std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16));
     }),
     R"(token: "token" device_id: "dev-1" name: "名字" is_fast: true version: "1.2.16")"
     R"( virtual_ip: 169476101 allow_ip_change: true client_secret: true)"
     R"( client_secret_hash: "\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020")",
     nullptr},
    {"registration_response_with_devices", make<RegistrationResponse>([](auto& m) {
       m.set_virtual_ip(to_fixed32(Ipv4Addr(10, 26, 0, 5)));
       m.set_virtual_gateway(to_fixed32(Ipv4Addr(10, 26, 0, 1)));
       m.set_virtual_netmask(to_fixed32(Ipv4Addr(255, 255, 255, 0)));
       m.set_epoch(3);
       auto* d = m.add_device_info_list();
       d->set_name("a");
       d->set_virtual_ip(to_fixed32(Ipv4Addr(10, 26, 0, 2)));
       d->set_device_status(1);
       m.add_device_info_list();  // an empty element still takes a zero-length field
       m.set_public_ip(to_fixed32(Ipv4Addr(198, 18, 0, 1)));
       // 40000 = 0x40 + 0x38 * 128 + 2 * 16384, hence the varint C0 B8 02.
       m.set_public_port(40000);
       m.set_public_ipv6(std::string(16, '\x01'));
     }),
     R"(virtual_ip: 169476101 virtual_gateway: 169476097 virtual_netmask: 4294967040 epoch: 3)"
     R"( device_info_list { name: "a" virtual_ip: 169476098 device_status: 1 })"
     R"( device_info_list { } public_ip: 3323068417 public_port: 40000)"
     R"( public_ipv6: "\001\001\001\001\001\001\001\001\001\001\001\001\001\001\001\001")",
     "0D 05 00 1A 0A 15 01 00 1A 0A 1D 00 FF FF FF 20 03"
     " 2A 0A 0A 01 61 15 02 00 1A 0A 18 01 2A 00 35 01 00 12 C6 38 C0 B8 02"
     " 42 10 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01"},
    {"device_info_all_fields", make<DeviceInfo>([](auto& m) {
       m.set_name("peer");
       m.set_virtual_ip(to_fixed32(Ipv4Addr(10, 26, 0, 9)));
       // 511 does not fit in one byte, so this shows that the status is not cut to its low eight
       // bits.
       m.set_device_status(0x1FF);
       m.set_client_secret(true);
       m.set_client_secret_hash("hash");
       m.set_wireguard(true);
     }),
     R"(name: "peer" virtual_ip: 169476105 device_status: 511 client_secret: true)"
     R"( client_secret_hash: "hash" wireguard: true)",
     nullptr},
    {"device_list_empty", make<DeviceList>([](auto& m) { m.set_epoch(0); }), "", ""},
    {"device_list", make<DeviceList>([](auto& m) {
       // 300 = 0x2C + 2 * 128, written as AC 02.
       m.set_epoch(300);
       m.add_device_info_list()->set_wireguard(true);
     }),
     "epoch: 300 device_info_list { wireguard: true }", "08 AC 02 12 02 30 01"},
    {"punch_info_udp_ports_unpacked", make<PunchInfo>([](auto& m) {
       // Each port gets its own tag 60. A packed list would be 62 04 E8 07 D0 0F, which is not the
       // form pinned here.
       m.add_udp_ports(1000);
       m.add_udp_ports(2000);
     }),
     "udp_ports: [1000, 2000]", "60 E8 07 60 D0 0F"},
    {"punch_info_every_list_unpacked", make<PunchInfo>([](auto& m) {
       m.add_public_ip_list(to_fixed32(Ipv4Addr(1, 2, 3, 4)));
       m.add_public_ip_list(to_fixed32(Ipv4Addr(10, 26, 0, 5)));
       // A zero inside a repeated field is a real element and is written as 60 00, unlike a zero
       // in a singular field.
       m.add_udp_ports(0);
       m.add_public_ports(1);
       m.add_public_ports(300);
     }),
     "public_ip_list: [16909060, 169476101] udp_ports: 0 public_ports: [1, 300]",
     "15 04 03 02 01 15 05 00 1A 0A 60 00 68 01 68 AC 02"},
    {"punch_info_all_fields", make<PunchInfo>([](auto& m) {
       m.add_public_ip_list(to_fixed32(Ipv4Addr(198, 18, 0, 7)));
       m.set_public_port(5000);
       m.set_public_port_range(10);
       m.set_nat_type(Cone);
       m.set_reply(true);
       m.set_local_ip(to_fixed32(Ipv4Addr(192, 168, 1, 2)));
       m.set_local_port(6000);
       // 0x20 is a space, so the address appears in the protoc text as sixteen blanks; their
       // number has to match.
       m.set_ipv6(std::string(16, '\x20'));
       m.set_ipv6_port(7000);
       m.set_tcp_port(8000);
       m.add_udp_ports(6000);
       m.add_udp_ports(6001);
       m.add_public_ports(5000);
       m.set_public_tcp_port(9000);
       m.set_punch_model(IPv6Udp);
     }),
     R"(public_ip_list: 3323068423 public_port: 5000 public_port_range: 10 nat_type: Cone)"
     R"( reply: true local_ip: 3232235778 local_port: 6000 ipv6: "                ")"
     R"( ipv6_port: 7000 tcp_port: 8000 udp_ports: [6000, 6001] public_ports: 5000)"
     R"( public_tcp_port: 9000 punch_model: IPv6Udp)",
     nullptr},
    {"punch_info_enum_numbers_outside_enum", make<PunchInfo>([](auto& m) {
       // The numbers 7 and 99 have no name in the enums. They must be written as they are, which
       // lets values from a peer with a larger enum pass through.
       m.set_nat_type(static_cast<PunchNatType>(7));
       m.set_punch_model(static_cast<PunchNatModel>(99));
     }),
     "nat_type: 7 punch_model: 99", "28 07 78 63"},
    {"client_status_info", make<ClientStatusInfo>([](auto& m) {
       m.set_source(to_fixed32(Ipv4Addr(10, 26, 0, 5)));
       // Each route is a nested message of five bytes, tag 0D plus the address, so it appears as
       // 12 05 0D and the address bytes.
       m.add_p2p_list()->set_next_ip(to_fixed32(Ipv4Addr(10, 26, 0, 6)));
       m.add_p2p_list()->set_next_ip(to_fixed32(Ipv4Addr(10, 26, 0, 7)));
       // 2^40 lies beyond 32 bits. Its varint is five 80 bytes and then 20, since 0x20 * 2^35 =
       // 2^40.
       m.set_up_stream(1ull << 40);
       // The largest counter value takes the full ten varint bytes, nine FF and a final 01.
       m.set_down_stream(UINT64_MAX);
       m.set_nat_type(Cone);
     }),
     R"(source: 169476101 p2p_list { next_ip: 169476102 } p2p_list { next_ip: 169476103 })"
     R"( up_stream: 1099511627776 down_stream: 18446744073709551615 nat_type: Cone)",
     "0D 05 00 1A 0A 12 05 0D 06 00 1A 0A 12 05 0D 07 00 1A 0A 18 80 80 80 80 80 20"
     " 20 FF FF FF FF FF FF FF FF FF 01 28 01"},
    {"route_item", make<RouteItem>([](auto& m) { m.set_next_ip(1); }), "next_ip: 1",
     "0D 01 00 00 00"},
};

class EncodeAgainstProtoc : public testing::TestWithParam<EncodeCase> {};

// Agreement with protoc catches encoder errors, but both sides read the same schema, so a changed
// field number would go unnoticed. The pinned bytes catch that.
TEST_P(EncodeAgainstProtoc, SameBytesAsProtocAndPeers) {
  const auto& c = GetParam();
  const auto message = c.build();
  std::string ours;
  ASSERT_TRUE(proto::encode_into(*message, ours)) << c.name;

  // The type name comes from the built message, so a row cannot ask protoc for a different type
  // than it encodes.
  auto theirs = protoc_encode(message->GetTypeName(), c.protoc_text);
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  EXPECT_EQ(to_hex(ours), to_hex(*theirs));
  if (c.wire != nullptr) {
    EXPECT_EQ(to_hex(ours), to_hex(hex(c.wire)));
  }

  // And protoc's bytes decode back to the message we built.
  std::unique_ptr<Message> decoded(message->New());
  const auto* data = reinterpret_cast<const std::uint8_t*>(theirs->data());
  ASSERT_TRUE(proto::decode_into({data, theirs->size()}, *decoded));
  // Compares by content, which also holds where the built message set defaults explicitly and the
  // decoded one lacks them.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *message))
      << decoded->ShortDebugString() << " vs " << message->ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(Messages, EncodeAgainstProtoc, testing::ValuesIn(kEncodeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace lyr::test
