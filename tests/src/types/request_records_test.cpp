// The five request records the page sends as `request`: object form, array form, exact errors.

#include <gtest/gtest.h>

#include "read_case.hpp"
#include "types/connect_records.hpp"
#include "types/lyr_records.hpp"
#include "types/peer_message_records.hpp"
#include "types/speed_test_records.hpp"

namespace vek {
namespace {

using test::expect_reads;
using test::ReadCase;

// Expected result of the three rows that spell the same request differently. The fields stand in
// the order the array form uses: token, deviceName, serverIp, serverPort, password.
const StartLyrRequest kStart{"tok", "pc-1", "198.18.0.1", 29872, "pw"};

// Pins down the rules with the widest record: which of several faults is reported first, and how
// the port is checked. A page that sends a bad request gets exactly these texts, so changing the
// order of the reader's checks changes them.
TEST(StartLyrRequestTest, ObjectAndArrayForms) {
  // Missing keys are named in field order: {} reports token, and once token is there deviceName is
  // next. Keys match by exact case, so "Token" is an unknown key and token counts as missing. Port
  // 0 and 65535 are both accepted, 65536 and -1 are out of range, and 80.0 and 8e1 are refused
  // although both equal 80, because a fraction or an exponent makes the number floating point.
  expect_reads<StartLyrRequest>({
      {R"({"token":"tok","deviceName":"pc-1","serverIp":"198.18.0.1","serverPort":29872,"password":"pw"})",
       kStart},
      // Order of keys does not matter; unknown keys are ignored.
      {R"({"password":"pw","serverPort":29872,"extra":[1],"serverIp":"198.18.0.1","deviceName":"pc-1","token":"tok"})",
       kStart},
      {R"(["tok","pc-1","198.18.0.1",29872,"pw"])", kStart},
      // Strings are taken exactly as sent, blanks and all.
      {R"([" tok\n","设备 ","",0,"p\"w"])", StartLyrRequest{" tok\n", "设备 ", "", 0, "p\"w"}},
      {R"(["t","d","h",65535,"p"])", StartLyrRequest{"t", "d", "h", 65535, "p"}},
      {R"({})", std::nullopt, "missing field `token`"},
      {R"({"token":"t"})", std::nullopt, "missing field `deviceName`"},
      {R"({"Token":"t","deviceName":"d","serverIp":"h","serverPort":1,"password":"p"})",
       std::nullopt, "missing field `token`"},
      {R"({"token":"t","deviceName":"d","serverIp":"h","password":"p"})", std::nullopt,
       "missing field `serverPort`"},
      // A wrongly typed key is reported before any missing key.
      {R"({"serverPort":"80"})", std::nullopt,
       "invalid type: string, expected an integer from 0 to 65535"},
      {R"({"token":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"token":5,"deviceName":"d","serverIp":"h","serverPort":1,"password":"p"})", std::nullopt,
       "invalid type: integer, expected a string"},
      {R"(["t","d","h",65536,"p"])", std::nullopt,
       "invalid value: integer `65536`, expected an integer from 0 to 65535"},
      {R"(["t","d","h",-1,"p"])", std::nullopt,
       "invalid value: integer `-1`, expected an integer from 0 to 65535"},
      {R"(["t","d","h",80.5,"p"])", std::nullopt,
       "invalid type: floating point, expected an integer from 0 to 65535"},
      {R"(["t","d","h",80.0,"p"])", std::nullopt,
       "invalid type: floating point, expected an integer from 0 to 65535"},
      {R"(["t","d","h",8e1,"p"])", std::nullopt,
       "invalid type: floating point, expected an integer from 0 to 65535"},
      {R"(["t","d","h",true,"p"])", std::nullopt,
       "invalid type: boolean, expected an integer from 0 to 65535"},
      {R"(["t","d","h",80])", std::nullopt,
       "invalid length 4, expected struct StartLyrRequest with 5 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct StartLyrRequest with 5 elements"},
      {R"(["t","d","h",80,"p","x"])", std::nullopt,
       "invalid length 6, expected fewer elements in array"},
      // Elements are read before the length is judged.
      {R"(["t","d","h",99999,"p","x"])", std::nullopt,
       "invalid value: integer `99999`, expected an integer from 0 to 65535"},
      {R"("tok")", std::nullopt, "invalid type: string, expected struct StartLyrRequest"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct StartLyrRequest"},
      {R"(7)", std::nullopt, "invalid type: integer, expected struct StartLyrRequest"},
  });
}

// The name is the only optional field, and it sits between two required ones, which is what makes
// the array form of this record unusual.
TEST(ConnectServerRequestTest, ServerNameMayBeNoneAbsentOrText) {
  // An absent key and null both read as none, but "" stays an empty string, so code using the
  // record can tell "no name" from "empty name". Being optional does not loosen the type: 5 is
  // still refused. In the array form a none name has to be written as null to keep deviceName in
  // third place.
  expect_reads<ConnectServerRequest>({
      {R"({"serverId":"s1","deviceName":"pc"})", ConnectServerRequest{"s1", std::nullopt, "pc"}},
      {R"({"serverId":"s1","serverName":null,"deviceName":"pc"})",
       ConnectServerRequest{"s1", std::nullopt, "pc"}},
      {R"({"serverId":"s1","serverName":" 东京 ","deviceName":"pc"})",
       ConnectServerRequest{"s1", " 东京 ", "pc"}},
      {R"({"serverId":"s1","serverName":"","deviceName":"pc"})",
       ConnectServerRequest{"s1", "", "pc"}},
      {R"(["s1",null,"pc"])", ConnectServerRequest{"s1", std::nullopt, "pc"}},
      {R"(["s1","Tokyo","pc"])", ConnectServerRequest{"s1", "Tokyo", "pc"}},
      {R"({"serverId":"s1","serverName":5,"deviceName":"pc"})", std::nullopt,
       "invalid type: integer, expected a string"},
      {R"({"deviceName":"pc"})", std::nullopt, "missing field `serverId`"},
      {R"({"serverId":"s1","serverName":"n"})", std::nullopt, "missing field `deviceName`"},
      {R"([])", std::nullopt,
       "invalid length 0, expected struct ConnectServerRequest with 3 elements"},
      // A missing second element is a none name, so one or two elements both fail at 2.
      {R"(["s1"])", std::nullopt,
       "invalid length 2, expected struct ConnectServerRequest with 3 elements"},
      {R"(["s1","n"])", std::nullopt,
       "invalid length 2, expected struct ConnectServerRequest with 3 elements"},
      {R"(["s1","n","pc","x"])", std::nullopt,
       "invalid length 4, expected fewer elements in array"},
      {R"(true)", std::nullopt, "invalid type: boolean, expected struct ConnectServerRequest"},
  });
}

// An empty list is a valid request, but the list itself must be there: null and a missing key both
// fail.
TEST(SpeedTestRequestTest, ServerIdsListMayBeEmpty) {
  // In the array form the outer brackets are the record and the inner ones its single field, so
  // [["a","b"]] is one list of two ids. By the same rule [] is a record without its list and fails
  // with length 0, while [[],[]] has one element too many. Ids are kept as sent, including the
  // leading blank in " b" and the empty one.
  expect_reads<SpeedTestRequest>({
      {R"({"serverIds":[]})", SpeedTestRequest{}},
      {R"({"serverIds":["a"," b",""]})", SpeedTestRequest{{"a", " b", ""}}},
      {R"([["a","b"]])", SpeedTestRequest{{"a", "b"}}},
      {R"({"serverIds":["a",5]})", std::nullopt, "invalid type: integer, expected a string"},
      {R"({"serverIds":null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"serverIds":"a"})", std::nullopt, "invalid type: string, expected a sequence"},
      {R"({"serverids":[]})", std::nullopt, "missing field `serverIds`"},
      {R"([])", std::nullopt, "invalid length 0, expected struct SpeedTestRequest with 1 element"},
      {R"([[],[]])", std::nullopt, "invalid length 2, expected fewer elements in array"},
      {R"("a")", std::nullopt, "invalid type: string, expected struct SpeedTestRequest"},
  });
}

// Unknown keys are skipped whatever their value, here a nested object, but only in the object
// form. An array has no names to skip by, so a third element is an error.
TEST(TapRequestTest, ExtraKeysAreIgnored) {
  // Because unknown keys pass silently, the snake_case peer_ip is not reported itself; the reader
  // complains that peerIp is missing instead.
  expect_reads<TapRequest>({
      {R"({"peerIp":"172.23.0.5","deviceName":"pc","note":{"x":1}})",
       TapRequest{"172.23.0.5", "pc"}},
      {R"(["172.23.0.5","pc"])", TapRequest{"172.23.0.5", "pc"}},
      {R"({"peerIp":"172.23.0.5"})", std::nullopt, "missing field `deviceName`"},
      {R"({"peer_ip":"172.23.0.5","deviceName":"pc"})", std::nullopt, "missing field `peerIp`"},
      {R"(["172.23.0.5"])", std::nullopt,
       "invalid length 1, expected struct TapRequest with 2 elements"},
      {R"(["a","b","c"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"(1.5)", std::nullopt, "invalid type: floating point, expected struct TapRequest"},
  });
}

// The reader neither trims nor rejects blank text: an empty message is read successfully, so a
// rule against empty messages would have to be applied after reading.
TEST(PrivateMessageRequestTest, MessageTakenExactly) {
  // The \n and \t in the raw string are JSON escapes, and the expected value holds the real
  // newline and tab they decode to. A list holding one string is not unwrapped into that string.
  // The row with only {"message":{}} also lacks peerIp and deviceName, yet the wrong type is what
  // gets reported, as in the other records.
  expect_reads<PrivateMessageRequest>({
      {R"({"peerIp":"172.23.0.5","deviceName":"pc","message":"  你好\n\t"})",
       PrivateMessageRequest{"172.23.0.5", "pc", "  你好\n\t"}},
      {R"(["172.23.0.5","pc",""])", PrivateMessageRequest{"172.23.0.5", "pc", ""}},
      {R"({"peerIp":"172.23.0.5","deviceName":"pc"})", std::nullopt, "missing field `message`"},
      {R"({"peerIp":"172.23.0.5","deviceName":"pc","message":["hi"]})", std::nullopt,
       "invalid type: sequence, expected a string"},
      {R"(["172.23.0.5","pc"])", std::nullopt,
       "invalid length 2, expected struct PrivateMessageRequest with 3 elements"},
      {R"({"message":{}})", std::nullopt, "invalid type: map, expected a string"},
      {R"("hi")", std::nullopt, "invalid type: string, expected struct PrivateMessageRequest"},
  });
}

}  // namespace
}  // namespace vek
