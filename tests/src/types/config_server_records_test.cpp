// Config-server reply records: envelope with its data, object and array forms, repeated keys.

#include "types/config_server_records.hpp"

#include <gtest/gtest.h>

#include "read_case.hpp"

namespace vek {
namespace {

using std::nullopt;
using test::expect_reads;
using Summary = client_workflow::ServerSummary;

// The envelope is a template over its data record, so a fault inside data fails the whole read and
// surfaces as the inner record's own message, with no path in front. The value of code plays no
// part in this: a reply with code 10001 and data null or absent still yields an error, not an
// envelope.
TEST(ApiEnvelopeTest, ServerTime) {
  using Envelope = ApiEnvelope<ServerTimeData>;
  // Object and array forms mix freely between levels, as the row with an object outside and [7]
  // inside shows. Integers are judged by how they are written: 10000.0 is whole but counts as
  // floating point and is refused. An empty data object reports the missing field, while an empty
  // data array reports its length.
  expect_reads<Envelope>({
      {R"({"code":10000,"message":"ok","data":{"server_time":1718000000000}})",
       Envelope{10000, "ok", {1718000000000}}},
      {R"({"data":{"server_time":-1},"message":"","code":-20,"x":1})", Envelope{-20, "", {-1}}},
      {R"([10000,"ok",{"server_time":5}])", Envelope{10000, "ok", {5}}},
      {R"({"code":10000,"message":"ok","data":[7]})", Envelope{10000, "ok", {7}}},
      {R"({"code":10000,"message":"ok","data":{"server_time":1718000000000.5}})", nullopt,
       "invalid type: floating point, expected a signed 64-bit integer"},
      {R"({"code":10000,"message":"ok","data":{"server_time":"1718000000000"}})", nullopt,
       "invalid type: string, expected a signed 64-bit integer"},
      {R"({"code":10000.0,"message":"ok","data":{"server_time":1}})", nullopt,
       "invalid type: floating point, expected a signed 64-bit integer"},
      {R"({"code":"10000","message":"ok","data":{"server_time":1}})", nullopt,
       "invalid type: string, expected a signed 64-bit integer"},
      {R"({"code":10001,"message":"no","data":null})", nullopt,
       "invalid type: null, expected struct ServerTimeData"},
      {R"({"code":10001,"message":"no"})", nullopt, "missing field `data`"},
      {R"({"code":10000,"data":{"server_time":1}})", nullopt, "missing field `message`"},
      {R"({"code":10000,"message":"ok","data":{}})", nullopt, "missing field `server_time`"},
      {R"({"code":10000,"message":"ok","data":[]})", nullopt,
       "invalid length 0, expected struct ServerTimeData with 1 element"},
      {R"("ok")", nullopt, "invalid type: string, expected struct ApiEnvelope"},
  });
}

TEST(ApiEnvelopeTest, EncryptedConfigAndConfigList) {
  using Encrypted = ApiEnvelope<EncryptedConfigData>;
  // Both strings are required and stay text: "00ff" is compared as four characters, not as two
  // decoded bytes.
  expect_reads<Encrypted>({
      {R"({"code":10000,"message":"ok","data":{"encrypted_config":"00ff","auth_tag":"aa"}})",
       Encrypted{10000, "ok", {"00ff", "aa"}}},
      {R"({"code":10000,"message":"ok","data":{"encrypted_config":"00ff"}})", nullopt,
       "missing field `auth_tag`"},
      {R"({"code":10000,"message":"ok","data":["00ff"]})", nullopt,
       "invalid length 1, expected struct EncryptedConfigData with 2 elements"},
  });
  using List = ApiEnvelope<ConfigListData>;
  // Each entry of configs picks its own form, so one list may hold an object beside arrays. Null
  // for configs itself is refused, unlike null for an entry's last_updated, and a numeric
  // server_id is not converted to text.
  expect_reads<List>({
      {R"([10000,"ok",{"configs":[]}])", List{10000, "ok", {}}},
      {R"([10000,"ok"])", nullopt, "invalid length 2, expected struct ApiEnvelope with 3 elements"},
      {R"([10000,"ok",{"configs":[]},1])", nullopt,
       "invalid length 4, expected fewer elements in array"},
      {R"({"code":10000,"message":"ok","data":{"configs":null}})", nullopt,
       "invalid type: null, expected a sequence"},
      {R"({"code":10000,"message":"ok","data":{"configs":[{"server_id":"1","server_name":"A","last_updated":"t","note":1},["2","B"],["3","C",null]]}})",
       List{10000, "ok", {{{"1", "A", "t"}, {"2", "B", nullopt}, {"3", "C", nullopt}}}}},
      {R"({"code":10000,"message":"ok","data":{"configs":[{"server_id":1,"server_name":"A"}]}})",
       nullopt, "invalid type: integer, expected a string"},
  });
}

TEST(ServerSummaryTest, LastUpdatedOptional) {
  // In array form the optional last element may be left off, so two elements are enough even
  // though the length message speaks of 3. One element fails at the second place, server_name,
  // which gives length 1.
  expect_reads<Summary>({
      {R"(["1","A"])", Summary{"1", "A", nullopt}},
      {R"(["1","A","2024-05-01"])", Summary{"1", "A", "2024-05-01"}},
      {R"({"server_id":"1","server_name":" A ","last_updated":null})",
       Summary{"1", " A ", nullopt}},
      // Only the exact key counts here; the camelCase spelling is an unknown key.
      {R"({"server_id":"1","server_name":"A","lastUpdated":"t"})", Summary{"1", "A", nullopt}},
      {R"({"server_id":"1","server_name":"A","last_updated":5})", nullopt,
       "invalid type: integer, expected a string"},
      {R"(["1"])", nullopt, "invalid length 1, expected struct ServerSummary with 3 elements"},
      {R"(["1","A","t","x"])", nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"server_name":"A"})", nullopt, "missing field `server_id`"},
  });
  // The table helper parses with parse_json, which accepts repeated keys, so this case needs the
  // strict parser called directly. The refusal happens at the parse, before a record is read, and
  // reaches keys nested inside data and its list.
  const auto repeated = parse_json_refusing_duplicates(
      R"({"code":10000,"message":"ok","data":{"configs":[{"server_id":"1","server_id":"2","server_name":"A"}]}})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message(), "duplicate field `server_id`");
}

}  // namespace
}  // namespace vek
