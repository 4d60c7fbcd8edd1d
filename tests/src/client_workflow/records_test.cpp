/*
 * Checks two ways of reading config server answers. parse_success_payload takes a parsed reply,
 * decodes it strictly into a record and reports a mismatch as an error with a fixed outer message
 * and an exact cause. The extract functions take plain JSON and give no value when the answer
 * doesn't fit, so the same odd input ends differently in the two halves. The strict tests go
 * through parse and mostly through outcome, which turns a result into one comparable string; the
 * tests share no state and can run in any order.
 */
#include "client_workflow/records.hpp"

#include <gtest/gtest.h>

#include "client_workflow/extract.hpp"

namespace vek::client_workflow {
namespace {

using Json = nlohmann::ordered_json;

// Uses EXPECT rather than ASSERT because a fatal assertion can't return from a function that has a
// result. On bad text the failure is recorded and an empty reply goes back, so the caller carries
// on instead of reading a missing value.
config_server::JsonReply parse(const std::string& text) {
  auto reply = config_server::parse_json_reply(text);
  EXPECT_TRUE(reply.ok()) << text;
  return reply.ok() ? std::move(*reply) : config_server::JsonReply{};
}

// "" when the data was read; else the outermost message and, after " / ", the root cause.
template <class T>
std::string outcome(const std::string& text) {
  // The decoded value is dropped here, so a test that cares about the fields must call
  // parse_success_payload itself. An error with a single message shows it twice, as in "设备未绑定 /
  // 设备未绑定", and an empty message leaves just " / ".
  auto data = parse_success_payload<T>(parse(text));
  if (data) return "";
  return data.error().message() + " / " + data.error().root_cause();
}

TEST(ParseSuccessPayload, ServerTime) {
  struct Case {
    const char* body;
    const char* outcome;
  };
  // The table fixes the order of the checks: data is decoded before code is compared with 10000.
  // Code 10001 with null data therefore reports the type of data, and the server's own message
  // comes through only when data is well formed. Unknown keys such as "extra" are accepted, while
  // a second "code" is not. A reply may also be an array holding code, message and data in that
  // order; too few and too many elements give different texts. 9223372036854775808 is one more
  // than a signed 64-bit integer can hold.
  const Case cases[] = {
      {R"({"code":10000,"message":"ok","data":{"server_time":1700000000123}})", ""},
      {R"({"code":10000,"message":"ok","data":{"server_time":-5},"extra":1})", ""},
      {R"([10000,"ok",[42]])", ""},
      {R"({"code":10000,"message":"ok","data":{"server_time":1.5}})",
       "failed to parse config server response / invalid type: floating point, expected a signed "
       "64-bit integer"},
      {R"({"code":10000,"message":"ok","data":{"server_time":"1"}})",
       "failed to parse config server response / invalid type: string, expected a signed 64-bit "
       "integer"},
      {R"({"code":10000,"message":"ok","data":{"server_time":9223372036854775808}})",
       "failed to parse config server response / invalid value: integer `9223372036854775808`, "
       "expected a signed 64-bit integer"},
      {R"({"code":10000.0,"message":"ok","data":{"server_time":1}})",
       "failed to parse config server response / invalid type: floating point, expected a signed "
       "64-bit integer"},
      {R"({"code":10001,"message":"设备未绑定","data":{"server_time":1}})",
       "设备未绑定 / 设备未绑定"},
      {R"({"code":10001,"message":"","data":{"server_time":1}})", " / "},
      {R"({"code":10001,"message":"no","data":null})",
       "failed to parse config server response / invalid type: null, expected struct "
       "ServerTimeData"},
      {R"({"code":10001,"message":"no"})",
       "failed to parse config server response / missing field `data`"},
      {R"({"code":10000,"message":"ok","data":{"server_time":1},"code":10000})",
       "failed to parse config server response / duplicate field `code`"},
      {R"([10000,"ok"])",
       "failed to parse config server response / invalid length 2, expected struct ApiEnvelope "
       "with 3 elements"},
      {R"([10000,"ok",[1,2]])",
       "failed to parse config server response / invalid length 2, expected fewer elements in "
       "array"},
      {R"([10000,"ok",[]])",
       "failed to parse config server response / invalid length 0, expected struct "
       "ServerTimeData with 1 element"},
      {R"("ok")",
       "failed to parse config server response / invalid type: string, expected struct "
       "ApiEnvelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ServerTimeData>(c.body), c.outcome) << c.body;

  // The table compares errors alone, so the number itself is checked once here.
  const auto time = parse_success_payload<ServerTimeData>(
      parse(R"({"code":10000,"message":"ok","data":{"server_time":1700000000123}})"));
  EXPECT_EQ(time->server_time, 1700000000123);
}

TEST(ParseSuccessPayload, ConfigListAndEntries) {
  // The four entries cover the accepted shapes: an object with an unknown key, an object with a
  // null date, and arrays with and without the date. The empty message does no harm, since the
  // code is 10000.
  const auto list = parse_success_payload<ConfigListData>(parse(R"({"code":10000,"message":"",
      "data":{"configs":[{"server_id":"1","server_name":"A","last_updated":"2024-05-01","x":1},
                         {"server_id":"2","server_name":"B","last_updated":null},
                         ["3","C"],
                         ["4","D","2024"]]}})"));
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  // A null date and a date left off the end of an array both become nullopt, so ["3","C"] is
  // complete with two elements.
  const std::vector<ServerSummary> expected = {{"1", "A", "2024-05-01"},
                                               {"2", "B", std::nullopt},
                                               {"3", "C", std::nullopt},
                                               {"4", "D", "2024"}};
  EXPECT_EQ(list->configs, expected);

  EXPECT_EQ(outcome<ConfigListData>(R"([10000,"ok",{"configs":[]}])"), "");
  struct Case {
    const char* body;
    const char* cause;
  };
  // Unlike extract_server_summaries, the strict reader turns an entry it can't read into an error
  // instead of skipping it. Numbers aren't converted to strings, and "serverName" doesn't count as
  // server_name. An array entry with one element is reported against the full three, although the
  // third may be left out.
  const Case failures[] = {
      {R"([10000,"ok",{"configs":[]},1])", "invalid length 4, expected fewer elements in array"},
      {R"({"code":10000,"message":"ok","data":{"configs":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"code":10000,"message":"ok","data":{"configs":[{"server_id":"1","server_id":"2",)"
       R"("server_name":"A"}]}})",
       "duplicate field `server_id`"},
      {R"({"code":10000,"message":"ok","data":{"configs":[{"server_id":1,"server_name":"A"}]}})",
       "invalid type: integer, expected a string"},
      {R"({"code":10000,"message":"ok","data":{"configs":[{"server_id":"1","serverName":"A"}]}})",
       "missing field `server_name`"},
      {R"({"code":10000,"message":"ok","data":{"configs":[["1"]]}})",
       "invalid length 1, expected struct ServerSummary with 3 elements"},
      {R"({"code":10000,"message":"ok","data":{"configs":[["1","A",null,4]]}})",
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(outcome<ConfigListData>(c.body),
              std::string("failed to parse config server response / ") + c.cause)
        << c.body;
  }
  // A repeated key makes the whole reply invalid, also one the record does not read.
  EXPECT_EQ(outcome<ConfigListData>(
                R"({"code":10000,"message":"ok","note":1,"note":2,"data":{"configs":[]}})"),
            "failed to parse config server response / duplicate field `note`");
}

TEST(ParseSuccessPayload, EncryptedConfig) {
  // In array form the ciphertext comes first and the tag second; swapping the two fields of the
  // record would break this test.
  const auto data = parse_success_payload<EncryptedConfigData>(
      parse(R"({"code":10000,"message":"ok","data":["abcd","ef01"]})"));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->encrypted_config, "abcd");
  EXPECT_EQ(data->auth_tag, "ef01");
  EXPECT_EQ(outcome<EncryptedConfigData>(R"({"code":10000,"message":"ok","data":["abcd"]})"),
            "failed to parse config server response / invalid length 1, expected struct "
            "EncryptedConfigData with 2 elements");
}

TEST(Extract, DeviceName) {
  struct Case {
    const char* body;
    std::optional<std::string> name;
  };
  // The name is passed on untouched: blanks stay, and an empty string is still a name, unlike
  // null. The code has to be the integer 10000, so "10000" and 10000.0 give nothing. The array
  // form, which parse_success_payload accepts, gives nothing here either, and a missing message
  // doesn't matter.
  const Case cases[] = {
      {R"({"code":10000,"data":{"device_name":"  desk  "}})", "  desk  "},
      {R"({"code":10000,"data":{"device_name":""}})", ""},
      {R"({"code":10000,"data":{"device_name":null}})", std::nullopt},
      {R"({"code":"10000","data":{"device_name":"desk"}})", std::nullopt},
      {R"({"code":10000.0,"data":{"device_name":"desk"}})", std::nullopt},
      {R"({"code":10001,"data":null})", std::nullopt},
      {R"({"code":10000})", std::nullopt},
      {R"([10000,"ok",{"device_name":"desk"}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_device_name(Json::parse(c.body)), c.name) << c.body;
}

TEST(Extract, ServerSummariesKeepOneNewestEntryPerName) {
  // Names are grouped after trimming, so " A " and "A" compete for one place. Entry 4 ties with
  // entry 1 on 2024-05-01 and wins because it comes later; its date is read from lastUpdated. The
  // two B entries without a string id are skipped, which leaves 3.
  const auto summaries = extract_server_summaries(Json::parse(R"({"code":10000,"data":{"configs":[
      {"server_id":"1","server_name":" A ","last_updated":"2024-05-01"},
      {"server_id":"2","server_name":"A","last_updated":"2024-04-30"},
      {"server_name":"B"},
      {"server_id":5,"server_name":"B"},
      {"server_id":"3","server_name":"B"},
      {"server_id":"4","server_name":"A","lastUpdated":"2024-05-01"},
      {"server_id":"6","server_name":"C","last_updated":"2024-10-01"},
      {"server_id":"7","server_name":"C","last_updated":"2024-9-1"},
      {"server_id":"8","server_name":"D","last_updated":7,"lastUpdated":"2099"}]}})"));
  ASSERT_TRUE(summaries.has_value());
  // Dates compare as text, so "2024-9-1" beats "2024-10-01" because '9' is greater than '1'. For D
  // the number 7 under last_updated counts as no date, and lastUpdated isn't tried in its place.
  // Comparing vectors fixes the order of the result too.
  const std::vector<vek::ServerSummary> expected = {{"4", "A", "2024-05-01"},
                                                    {"3", "B", std::nullopt},
                                                    {"7", "C", "2024-9-1"},
                                                    {"8", "D", std::nullopt}};
  EXPECT_EQ(*summaries, expected);

  // An empty list is a value and differs from no list at all. config_get_all_configs depends on
  // this: an empty list replaces the stored servers, an absent one leaves them alone.
  EXPECT_EQ(extract_server_summaries(Json::parse(R"({"code":10000,"data":{"configs":[]}})")),
            std::vector<vek::ServerSummary>{});
  for (const char* absent :
       {R"({"code":10000,"data":{"configs":null}})", R"({"code":10001,"data":{"configs":[]}})",
        R"({"code":10000,"data":null})"}) {
    EXPECT_FALSE(extract_server_summaries(Json::parse(absent)).has_value()) << absent;
  }
}

TEST(Extract, LatestClientVersion) {
  // The extra parentheses around the expected value keep the comma inside its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(extract_latest_client_version(Json::parse(
                R"({"code":10000,"data":{"latest_version":"0.4.0","download_url":"https://d"}})")),
            (LatestClientVersion{"0.4.0", "https://d"}));
  // A version without a download address gives no value rather than a half-filled one.
  EXPECT_FALSE(extract_latest_client_version(
                   Json::parse(R"({"code":10000,"data":{"latest_version":"0.4.0"}})"))
                   .has_value());
}

}  // namespace
}  // namespace vek::client_workflow
