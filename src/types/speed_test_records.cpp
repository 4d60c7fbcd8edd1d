/*
 * Reads the list of servers to test, totals the results and encodes ping and speed test replies.
 * Both the single ping and the per-server item write their outcome through put_outcome, so their
 * ping, error and timeout keys follow one rule. The totals are formed once in from_results; the
 * encoder writes them as stored and does not recount.
 */
#include "types/speed_test_records.hpp"

#include <array>
#include <utility>

#include "types/json_write.hpp"
#include "types/record_reader.hpp"

namespace vek {
namespace {

// ping is always written (null when none), error only when present, timeout only when true.
void put_outcome(Json& out, const std::optional<std::uint32_t>& ping,
                 const std::optional<std::string>& error, bool timeout) {
  put_or_null(out, "ping", ping);
  put_if_present(out, "error", error);
  if (timeout) out["timeout"] = true;
}

}  // namespace

lyr::Result<SpeedTestRequest> SpeedTestRequest::read(const Json& value) {
  static constexpr std::array<FieldSpec<SpeedTestRequest>, 1> kFields{
      required_field<&SpeedTestRequest::server_ids>("serverIds"),
  };
  return read_fields(value, "SpeedTestRequest", kFields);
}

SpeedTestResponse SpeedTestResponse::from_results(std::vector<SpeedTestItem> results) {
  SpeedTestResponse response;
  // Success means the test ran: it stays true even when no server answered or the list is empty.
  response.success = true;
  response.total_servers = results.size();
  for (const auto& item : results) {
    if (item.ping) ++response.success_count;
    if (item.timeout) ++response.timeout_count;
  }
  // An item with both a ping and timeout set counts twice above; the rest never goes below 0.
  const auto settled = response.success_count + response.timeout_count;
  // Three results, one with a ping, one timed out and one with neither, give 3 - 2 = 1 failure.
  // The counts are unsigned, so a single item with both would make 1 - 2 wrap to a huge number
  // without this check.
  response.fail_count = settled >= response.total_servers ? 0 : response.total_servers - settled;
  // The move comes last because the size and the loop above still need the list.
  response.results = std::move(results);
  return response;
}

void to_json(Json& out, const PingResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  put_outcome(out, value.ping, value.error, value.timeout);
}

void to_json(Json& out, const SpeedTestItem& value) {
  out = Json::object();
  out["serverId"] = value.server_id;
  put_outcome(out, value.ping, value.error, value.timeout);
}

void to_json(Json& out, const SpeedTestResponse& value) {
  out = Json::object();
  out["success"] = value.success;
  out["results"] = value.results;
  out["totalServers"] = value.total_servers;
  out["successCount"] = value.success_count;
  out["timeoutCount"] = value.timeout_count;
  out["failCount"] = value.fail_count;
  put_if_present(out, "error", value.error);
}

}  // namespace vek
