#pragma once
// The speed test: for every server id, load the server's settings (its address) and measure the
// latency to it. Ids are taken as given (a duplicate is tested twice). Results are listed in the
// order the servers finished. At most `max_parallel` servers are in flight at once (each holds a
// config request and then a ping process), so a long list does not start a process per server
// at the same moment. Blocking: run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "types/speed_test_records.hpp"
#include "util/result.hpp"

namespace vek::speed_test {

inline constexpr std::size_t kMaxParallelServers = 16;

// Loads one server's address for the measurement; its error's outermost message becomes the
// item's error.
using AddressLoader = std::function<lyr::Result<std::string>(const std::string& server_id)>;
using Pinger = std::function<PingResponse(const std::string& host)>;

// One server: its address, then a ping of it; never fails.
SpeedTestItem measure_server(const std::string& server_id, const AddressLoader& load_address,
                             const Pinger& ping);

// Every server, at most `max_parallel` at once; the counts formed from the results.
SpeedTestResponse run_speed_test(const std::vector<std::string>& server_ids,
                                 const AddressLoader& load_address, const Pinger& ping,
                                 std::size_t max_parallel = kMaxParallelServers);

}  // namespace vek::speed_test
