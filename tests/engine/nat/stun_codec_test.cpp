// The STUN codec against hand-written bytes: the exact request, and what is read from crafted
// answers (and what is refused).

#include <gtest/gtest.h>

#include <set>

#include "nat/stun.hpp"
#include "nat_test_util.hpp"
#include "stun_bytes.hpp"

namespace lyr::nat {
namespace {

using test::Bytes;
using test::hex;
using test::to_hex;
namespace s = test::stun;

// One request to encode and the whole datagram it must produce. `bytes` is hex text grouped by
// field: type, length, cookie, high and low half of the id, then the attribute's type, length and
// flags.
struct EncodeCase {
  const char* name;
  TransactionId id;
  bool change_ip;
  bool change_port;
  const char* bytes;
};

class StunEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(StunEncode, ExactBytes) {
  const auto& c = GetParam();
  const StunRequest request = encode_binding_request(c.id, c.change_ip, c.change_port);
  // Both sides pass through to_hex, so the grouping spaces in `bytes` do not matter and a mismatch
  // prints as readable hex.
  EXPECT_EQ(to_hex(request), to_hex(hex(c.bytes)));
}

// The last word holds the flags: 0x40 for the address, 0x20 for the port, 0x60 for both. With
// neither flag the attribute is still sent with value 0, so the length stays 8. The id
// 0x0102030405060708 has eight different bytes, so a wrong byte order would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunEncode,
    ::testing::Values(EncodeCase{"change_ip_and_port",
                                 {0, 0x0102030405060708},
                                 true,
                                 true,
                                 "0001 0008 2112A442 00000000 0102030405060708 0003 0004 00000060"},
                      EncodeCase{"change_ip",
                                 {0, 1},
                                 true,
                                 false,
                                 "0001 0008 2112A442 00000000 0000000000000001 0003 0004 00000040"},
                      EncodeCase{"change_port",
                                 {0, 1},
                                 false,
                                 true,
                                 "0001 0008 2112A442 00000000 0000000000000001 0003 0004 00000020"},
                      EncodeCase{
                          "marker_no_flags",
                          {kTransactionIdMarker, 0xFFFFFFFFFFFFFFFF},
                          false,
                          false,
                          "0001 0008 2112A442 6C797231 FFFFFFFFFFFFFFFF 0003 0004 00000000"}),
    [](const auto& p) { return std::string(p.param.name); });

// The id counts as one 96-bit number: when the low 64 bits wrap to 0 the high part grows by one.
// The third check stops just short of the wrap, where the high part must stay 7.
TEST(StunTransactionId, NextCarriesIntoHighPart) {
  EXPECT_EQ((TransactionId{0, 5}.next()), (TransactionId{0, 6}));
  EXPECT_EQ((TransactionId{0, 0xFFFFFFFFFFFFFFFF}.next()), (TransactionId{1, 0}));
  EXPECT_EQ((TransactionId{7, 0xFFFFFFFFFFFFFFFE}.next()), (TransactionId{7, 0xFFFFFFFFFFFFFFFF}));
  // The carried id on the wire: low bytes all zero, high part 1.
  EXPECT_EQ(
      to_hex(encode_binding_request(TransactionId{0, 0xFFFFFFFFFFFFFFFF}.next(), false, false)),
      to_hex(hex("0001 0008 2112A442 00000001 0000000000000000 0003 0004 00000000")));
}

TEST(StunAddressCheck, RequestCarriesMarkerAndFreshRandom) {
  std::set<std::string> lows;
  for (int i = 0; i < 8; ++i) {
    const StunRequest r = send_stun_request();
    EXPECT_EQ(to_hex(Bytes(r.begin(), r.begin() + 12)), "00 01 00 08 21 12 A4 42 6C 79 72 31");
    EXPECT_EQ(to_hex(Bytes(r.begin() + 20, r.end())), "00 03 00 04 00 00 00 00");
    lows.insert(to_hex(Bytes(r.begin() + 12, r.begin() + 20)));
  }
  // The set drops duplicates, so a single repeated low half would leave 7.
  EXPECT_EQ(lows.size(), 8u);
}

// CraftedAnswers spells out the same id as a TransactionId, so the two must change together. It is
// defined ahead of kPlain, which is built from it during static initialisation.
const s::Tid kTid = s::tid(0x0A0B0C0D, 0x1112131415161718);

// One datagram and what must be read from it. When `decodes` is false the two address texts are
// never compared.
struct DecodeCase {
  const char* name;
  Bytes datagram;
  bool decodes;
  const char* mapped;   // empty: none
  const char* changed;  // empty: none
};

class StunDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StunDecode, CraftedAnswers) {
  const auto& c = GetParam();
  const auto decoded = decode_binding_response(c.datagram);
  // A wrong verdict ends the test here, so the checks below run only on a decoded answer that was
  // meant to decode.
  ASSERT_EQ(decoded.has_value(), c.decodes);
  if (!decoded) return;
  EXPECT_EQ((decoded->id), (TransactionId{0x0A0B0C0D, 0x1112131415161718}));
  EXPECT_EQ(decoded->mapped ? decoded->mapped->to_string() : "", c.mapped);
  EXPECT_EQ(decoded->changed ? decoded->changed->to_string() : "", c.changed);
}

// Overwrites one byte of a copy; `at` must lie inside the message. In kPlain the attribute header
// is at 20..23, the family at 25, the port at 26..27 and the address at 28..31.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}
// Drops the last n bytes but leaves the header's length field as it was. n must not exceed the
// size, or the subtraction wraps to a huge resize.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}
// Appends bytes without adjusting any length field, so a caller that wants a consistent message
// must patch the length itself.
Bytes plus(Bytes b, const Bytes& tail) {
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

const Bytes kMapped = s::attr(s::kMapped, s::addr4({1, 2, 3, 4}, 1000));
const Bytes kXor = s::attr(s::kXorMapped, s::xor4({5, 6, 7, 8}, 2000));
const Bytes kChanged = s::attr(s::kChanged, s::addr4({9, 9, 9, 9}, 3479));
// 32 bytes: a 20-byte header with length 12, then one attribute of 4 + 8 bytes. The byte offsets
// and cut sizes in the cases below rely on this layout.
const Bytes kPlain = s::message(kTid, {kMapped});
// An unknown attribute of odd length, with its padding.
const Bytes kOdd = s::attr(0x8023, hex("AA BB CC DD EE"));

// Refused cases mostly break one rule each. For length_not_multiple_of_4, 5 bytes are added to the
// 32 and the length is set to 17, so it matches the datagram (37 - 20) and only the alignment is
// wrong. attribute_overruns_message raises the attribute's length from 8 to 12 with 8 bytes left.
// Among the accepted ones, whichever of the mapped and XOR-mapped attributes comes first supplies
// the address.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunDecode,
    ::testing::Values(
        DecodeCase{"mapped", kPlain, true, "1.2.3.4:1000", ""},
        DecodeCase{"mapped_before_xor", s::message(kTid, {kMapped, kXor}), true, "1.2.3.4:1000",
                   ""},
        DecodeCase{"xor_before_mapped", s::message(kTid, {kXor, kMapped}), true, "5.6.7.8:2000",
                   ""},
        DecodeCase{"changed_address", s::message(kTid, {kChanged, kMapped}), true, "1.2.3.4:1000",
                   "9.9.9.9:3479"},
        DecodeCase{
            "first_changed_wins",
            s::message(kTid, {kMapped, kChanged, s::attr(s::kChanged, s::addr4({8, 8, 8, 8}, 1))}),
            true, "1.2.3.4:1000", "9.9.9.9:3479"},
        DecodeCase{"odd_unknown_attribute_skipped",
                   s::message(kTid, {kOdd, s::attr(s::kSoftware, hex("41")), kXor}), true,
                   "5.6.7.8:2000", ""},
        DecodeCase{"ipv6_mapped",
                   s::message(kTid, {s::attr(s::kMapped, s::addr6(test::v6("2001:db8::7"), 7))}),
                   true, "[2001:db8::7]:7", ""},
        DecodeCase{
            "ipv6_xor_mapped",
            s::message(kTid, {s::attr(s::kXorMapped, s::xor6(test::v6("2001:db8::9"), 9, kTid))}),
            true, "[2001:db8::9]:9", ""},
        DecodeCase{"no_attributes", s::message(kTid, {}), true, "", ""},
        DecodeCase{"wrong_cookie", s::message(kTid, {kMapped}, s::kSuccess, 0x2112A443), false, "",
                   ""},
        DecodeCase{"error_response", s::message(kTid, {kMapped}, 0x0111), false, "", ""},
        DecodeCase{"request_type", s::message(kTid, {kMapped}, 0x0001), false, "", ""},
        DecodeCase{"shorter_than_header", cut(kPlain, kPlain.size() - 19), false, "", ""},
        DecodeCase{"truncated_body", cut(kPlain, 4), false, "", ""},
        DecodeCase{"trailing_bytes", plus(kPlain, {0, 0, 0, 0}), false, "", ""},
        DecodeCase{"length_not_multiple_of_4", with(plus(kPlain, {0x80, 0x23, 0, 1, 0xAA}), 3, 17),
                   false, "", ""},
        DecodeCase{"attribute_overruns_message", with(kPlain, 23, 12), false, "", ""},
        DecodeCase{"padding_missing_at_end",
                   with(s::message(kTid, {kMapped, s::attr(0x8023, hex("AA BB CC DD"))}), 35, 5),
                   false, "", ""},
        DecodeCase{
            "mapped_ipv4_wrong_length",
            s::message(kTid, {s::attr(s::kMapped, plus(s::addr4({1, 2, 3, 4}, 1), {0, 0, 0, 0}))}),
            false, "", ""},
        DecodeCase{"mapped_ipv6_family_with_ipv4_length", with(kPlain, 25, 0x02), false, "", ""},
        DecodeCase{"mapped_unknown_family", with(kPlain, 25, 0x03), false, "", ""},
        DecodeCase{"mapped_too_short", s::message(kTid, {s::attr(s::kMapped, hex("00 01 00"))}),
                   false, "", ""},
        DecodeCase{"changed_malformed",
                   s::message(kTid, {kMapped, s::attr(s::kChanged, hex("00 09 00 01"))}), false, "",
                   ""}),
    [](const auto& p) { return std::string(p.param.name); });

struct MarkerCase {
  const char* name;
  std::uint32_t high;
  bool accepted;
};

class StunMarker : public ::testing::TestWithParam<MarkerCase> {};

// The body is well formed in each case, so only the high part of the id decides whether the answer
// is accepted.
TEST_P(StunMarker, AnswerMustCarryEveryMarkerBit) {
  const auto& c = GetParam();
  const Bytes answer = s::message(s::tid(c.high, 99), {kXor});
  const auto mapped = recv_stun_response(answer);
  ASSERT_EQ(mapped.has_value(), c.accepted);
  if (mapped) {
    EXPECT_EQ(mapped->to_string(), "5.6.7.8:2000");
  }
}

// Extra bits beside the marker are allowed, but clearing its lowest bit, which is set in
// 0x6C797231, is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunMarker,
    ::testing::Values(MarkerCase{"marker", kTransactionIdMarker, true},
                      MarkerCase{"marker_and_more_bits", kTransactionIdMarker | 0x80000000u, true},
                      MarkerCase{"zero", 0, false},
                      MarkerCase{"one_bit_missing", kTransactionIdMarker & ~1u, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The first two ids carry the marker, so the refusal comes from the content: a changed address
// alone, then a body one byte shorter than its header says.
TEST(StunMarker, MalformedOrWithoutMappedIsNothing) {
  EXPECT_FALSE(recv_stun_response(s::message(s::tid(kTransactionIdMarker, 1), {kChanged})));
  EXPECT_FALSE(recv_stun_response(cut(s::message(s::tid(kTransactionIdMarker, 1), {kXor}), 1)));
  EXPECT_FALSE(recv_stun_response(Bytes{}));
}

}  // namespace
}  // namespace lyr::nat
