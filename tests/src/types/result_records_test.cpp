// Result records: exact compact JSON, key order, keys left out versus written as null.

#include <gtest/gtest.h>

#include "read_case.hpp"
#include "types/connect_records.hpp"
#include "types/generic_result.hpp"
#include "types/lyr_records.hpp"
#include "types/runtime_state_records.hpp"
#include "types/speed_test_records.hpp"
#include "types/update_records.hpp"

namespace vek {
namespace {

using std::nullopt;
using test::expect_writes;

// The error key depends on whether a text is present, not on whether it has characters:
// `GenericResult{true, ""}` still writes `"error":""`, while `ok()` and the default-built record
// write no such key. The default record counts as a failure, so a result nobody filled in does not
// pass for a success.
TEST(GenericResultTest, ErrorLeftOutWhenNone) {
  expect_writes<GenericResult>({
      {GenericResult::ok(), R"({"success":true})"},
      {GenericResult::failure("没有正在运行的内核"),
       R"({"success":false,"error":"没有正在运行的内核"})"},
      {GenericResult{true, ""}, R"({"success":true,"error":""})"},
      {GenericResult{}, R"({"success":false})"},
  });
}

TEST(GenericResultTest, TextsUseStandardEscapesAndSurviveBadUtf8) {
  // The second row needs an ordinary literal because it expects the real bytes EF BF BD, the UTF-8
  // form of U+FFFD, which takes the place of the lone byte FF.
  expect_writes<GenericResult>({
      {GenericResult::failure("a\"b\\c\nd\te\x01/"),
       R"({"success":false,"error":"a\"b\\c\nd\te\u0001/"})"},
      // A peer's name that is not UTF-8 must not make encoding fail.
      {GenericResult::failure("pc\xff"), "{\"success\":false,\"error\":\"pc\xef\xbf\xbd\"}"},
  });
}

TEST(LyrRecordsTest, StartAndKillAllResponses) {
  // Success does not decide which keys appear: the third row succeeds and still carries an error,
  // and the fourth succeeds with no address.
  expect_writes<StartLyrResponse>({
      {{true, "172.23.0.2", nullopt}, R"({"success":true,"ip":"172.23.0.2"})"},
      {{false, nullopt, "内核连接服务器超时"}, R"({"success":false,"error":"内核连接服务器超时"})"},
      {{true, "172.23.0.2", "x"}, R"({"success":true,"ip":"172.23.0.2","error":"x"})"},
      {{true, nullopt, nullopt}, R"({"success":true})"},
  });
  // `killed` is a plain flag, written even when false; only the error can drop out.
  expect_writes<KillAllLyrResponse>({
      {{true, false, nullopt}, R"({"success":true,"killed":false})"},
      {{false, true, "e"}, R"({"success":false,"killed":true,"error":"e"})"},
  });
}

// An empty device list is still written as `[]`, while the status, the current address and the
// error vanish when absent. The list sits between the status and the current address.
TEST(LyrRecordsTest, LyrInfoResponseKeepsOrderAndLeavesOutAbsentKeys) {
  // The ping of a peer is text, not a number, so a measured "12" and the placeholder "检测中" share
  // one field and both come out in quotes.
  const PeerDeviceResponse peer{"pc-2", "172.23.0.3", "12"};
  const PeerDeviceResponse pending{"手机", "172.23.0.4", "检测中"};
  expect_writes<LyrInfoResponse>({
      {{true, nullopt, {}, nullopt, nullopt}, R"({"success":true,"other_devices":[]})"},
      {{false, "disconnected", {}, nullopt, "没有正在运行的内核"},
       R"({"success":false,"status":"disconnected","other_devices":[],"error":"没有正在运行的内核"})"},
      {{true, "connected", {peer, pending}, "172.23.0.2", nullopt},
       R"({"success":true,"status":"connected","other_devices":[{"device_name":"pc-2","ip":"172.23.0.3","ping":"12"},)"
       R"({"device_name":"手机","ip":"172.23.0.4","ping":"检测中"}],"current_ip":"172.23.0.2"})"},
  });
}

TEST(LyrRecordsTest, LyrInfoResponseEqualityComparesEveryField) {
  // The two devices differ from each other; with equal ones, swapping them below would change
  // nothing and that row would fail.
  const LyrInfoResponse base{true,
                             "connected",
                             {{"a", "172.23.0.3", "5"}, {"b", "172.23.0.4", "6"}},
                             "172.23.0.2",
                             nullopt};
  // The right side is a separate copy, so the match has to come from the values and not from both
  // sides being one object.
  EXPECT_TRUE(base == LyrInfoResponse(base));
  // Copies `base`, applies one edit to the copy and returns it, so each row below departs from
  // `base` in a single respect.
  auto changed = [&](auto change) {
    LyrInfoResponse other = base;
    change(other);
    return other;
  };
  // The status is both changed and removed, as is the address, because a comparison that looked
  // only at present values would miss the removals. The trailing space and the capital "A" show
  // that texts are compared exactly, without trimming or case folding.
  const std::vector<LyrInfoResponse> differing{
      changed([](auto& r) { r.success = false; }),
      changed([](auto& r) { r.status = "connecting"; }),
      changed([](auto& r) { r.status.reset(); }),
      changed([](auto& r) { r.current_ip.reset(); }),
      changed([](auto& r) { r.current_ip = "172.23.0.2 "; }),
      changed([](auto& r) { r.error = ""; }),  // present but empty differs from absent
      changed([](auto& r) { std::swap(r.other_devices[0], r.other_devices[1]); }),
      changed([](auto& r) { r.other_devices.pop_back(); }),
      changed([](auto& r) { r.other_devices[1].ping = "7"; }),
      changed([](auto& r) { r.other_devices[0].device_name = "A"; }),
  };
  for (const auto& other : differing) {
    // The same expectation runs for each row, so the trace prints the row's JSON to show which
    // edit went unnoticed.
    SCOPED_TRACE(to_json_text(other));
    EXPECT_FALSE(base == other);
  }
}

TEST(ConnectServerResponseTest, FourStringsLeftOutWhenNone) {
  // The empty braces in the last row leave both flags false and the four strings absent. Both
  // flags are written even then.
  expect_writes<ConnectServerResponse>({
      {{true, true, "s1", "Tokyo", "172.23.0.2", nullopt},
       R"({"success":true,"previousConnectionStopped":true,"serverId":"s1","serverName":"Tokyo","ip":"172.23.0.2"})"},
      {{false, false, nullopt, nullopt, nullopt, "boom"},
       R"({"success":false,"previousConnectionStopped":false,"error":"boom"})"},
      {{}, R"({"success":false,"previousConnectionStopped":false})"},
  });
}

// Three ways to treat a missing value meet here: no ping becomes null, no error leaves the key
// out, and a false timeout leaves the key out.
TEST(PingResponseTest, PingAlwaysWrittenTimeoutOnlyWhenTrue) {
  // 4294967295 is the largest unsigned 32-bit number; passed through a signed 32-bit type it would
  // come out as -1.
  expect_writes<PingResponse>({
      {{false, nullopt, "timeout", true},
       R"({"success":false,"ping":null,"error":"timeout","timeout":true})"},
      {{true, 13, nullopt, false}, R"({"success":true,"ping":13})"},
      {{true, nullopt, nullopt, false}, R"({"success":true,"ping":null})"},
      {{true, nullopt, "latency unavailable", false},
       R"({"success":true,"ping":null,"error":"latency unavailable"})"},
      {{true, 4294967295U, nullopt, false}, R"({"success":true,"ping":4294967295})"},
  });
}

TEST(SpeedTestResponseTest, ItemsAndCounts) {
  expect_writes<SpeedTestItem>({
      {{"s1", 20, nullopt, false}, R"({"serverId":"s1","ping":20})"},
      {{"s2", nullopt, "timeout", true},
       R"({"serverId":"s2","ping":null,"error":"timeout","timeout":true})"},
  });
  // Of these four, s1 has a ping and s2 has the timeout flag, which leaves 4 - 1 - 1 = 2 failures.
  // The flag marks a timeout, not the error text: a row further down sets the flag without any
  // text and is still counted.
  const auto response = SpeedTestResponse::from_results({
      {"s1", 20, nullopt, false},
      {"s2", nullopt, "timeout", true},
      {"s3", nullopt, "latency unavailable", false},
      {"s4", nullopt, "failed to parse config server response", false},
  });
  // `success` stays true although three of the four servers gave no ping; the individual outcomes
  // show only in the items and the counts.
  EXPECT_EQ(to_json_text(response),
            R"({"success":true,"results":[{"serverId":"s1","ping":20},)"
            R"({"serverId":"s2","ping":null,"error":"timeout","timeout":true},)"
            R"({"serverId":"s3","ping":null,"error":"latency unavailable"},)"
            R"({"serverId":"s4","ping":null,"error":"failed to parse config server response"}],)"
            R"("totalServers":4,"successCount":1,"timeoutCount":1,"failCount":2})");
  // In the second row the subtraction would give 1 - 1 - 1 = -1, hence the floor at 0. The last
  // row fills the fields directly, as `from_results` takes no error text.
  expect_writes<SpeedTestResponse>({
      {SpeedTestResponse::from_results({}),
       R"({"success":true,"results":[],"totalServers":0,"successCount":0,"timeoutCount":0,"failCount":0})"},
      // A ping that also timed out counts in both; the fail count stays at 0, never below.
      {SpeedTestResponse::from_results({{"s1", 5, nullopt, true}}),
       R"({"success":true,"results":[{"serverId":"s1","ping":5,"timeout":true}],"totalServers":1,"successCount":1,"timeoutCount":1,"failCount":0})"},
      {{false, {}, 0, 0, 0, 0, "e"},
       R"({"success":false,"results":[],"totalServers":0,"successCount":0,"timeoutCount":0,"failCount":0,"error":"e"})"},
  });
}

TEST(UpdateRecordsTest, PayloadAndResponses) {
  const UpdateInfoPayload info{"0.3.1-beta", "0.4.0", "https://example.invalid/x.exe"};
  // The three payload texts are plain strings, so the default payload writes them as empty; in the
  // check response below the same keys are optional and disappear.
  expect_writes<UpdateInfoPayload>({
      {info,
       R"({"currentVersion":"0.3.1-beta","latestVersion":"0.4.0","downloadUrl":"https://example.invalid/x.exe"})"},
      {{}, R"({"currentVersion":"","latestVersion":"","downloadUrl":""})"},
  });
  expect_writes<UpdateCheckResponse>({
      {{true, true, "0.3.1-beta", "0.4.0", "u", nullopt},
       R"({"success":true,"updateAvailable":true,"currentVersion":"0.3.1-beta","latestVersion":"0.4.0","downloadUrl":"u"})"},
      {{false, false, nullopt, nullopt, nullopt, "latest version request failed"},
       R"({"success":false,"updateAvailable":false,"error":"latest version request failed"})"},
  });
  // The status response nests the payload as an object under `updateInfo`, whereas the check
  // response spreads the same three keys over its own top level.
  expect_writes<UpdateStatusResponse>({
      {{true, false, nullopt, nullopt}, R"({"success":true,"updateAvailable":false})"},
      {{true, true, info, nullopt},
       R"({"success":true,"updateAvailable":true,"updateInfo":{"currentVersion":"0.3.1-beta","latestVersion":"0.4.0","downloadUrl":"https://example.invalid/x.exe"}})"},
  });
  // The parentheses around the braced payload are needed: the preprocessor does not group by
  // braces and would split the macro argument at the commas.
  EXPECT_FALSE(info == (UpdateInfoPayload{"0.3.1-beta", "0.4.0 ", info.download_url}));
}

TEST(RuntimeStateRecordsTest, EntriesAndStatus) {
  expect_writes<ServerSummary>({
      {{"1", "A", nullopt}, R"({"server_id":"1","server_name":"A"})"},
      {{"1", "A", "2024-05-01"},
       R"({"server_id":"1","server_name":"A","last_updated":"2024-05-01"})"},
  });
  // The outer braces are the list, the next pair the row, the innermost the record. The keys are
  // `name` and `latency` here, not the `device_name` and `ping` of the peer response.
  expect_writes<LyrDevice>(
      {{{"pc", "172.23.0.3", "检测中"}, R"({"name":"pc","ip":"172.23.0.3","latency":"检测中"})"}});
  expect_writes<LatestClientVersion>(
      {{{"0.4.0", "u"}, R"({"version":"0.4.0","downloadUrl":"u"})"}});
  // The enum becomes a bare JSON string, quotes included, not an object.
  expect_writes<LyrConnectedStatus>({
      {LyrConnectedStatus::disconnected, R"("disconnected")"},
      {LyrConnectedStatus::connecting, R"("connecting")"},
      {LyrConnectedStatus::connected, R"("connected")"},
  });
  // An absent date and an empty one are different values, in line with the error texts above.
  EXPECT_FALSE((ServerSummary{"1", "A", nullopt}) == (ServerSummary{"1", "A", ""}));
}

}  // namespace
}  // namespace vek
