/*
 * Measures a list of servers with a small set of threads that share one index counter and one
 * result list. Each worker claims the next id, runs measure_server on it and appends the item
 * under the mutex, until the list is used up.
 */
#include "ping/speed_test.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vek::speed_test {

SpeedTestItem measure_server(const std::string& server_id, const AddressLoader& load_address,
                             const Pinger& ping) {
  SpeedTestItem item;
  item.server_id = server_id;
  // Exceptions must end here: one that escaped a worker thread's function would terminate the
  // program.
  try {
    auto address = load_address(server_id);
    if (!address.ok()) {
      item.error = address.error().message();
      return item;
    }
    const PingResponse response = ping(*address);
    item.ping = response.ping;
    item.error = response.error;
    item.timeout = response.timeout;
  } catch (const std::exception& e) {
    item.error = e.what();
  } catch (...) {
    item.error = "speed test step failed";
  }
  return item;
}

SpeedTestResponse run_speed_test(const std::vector<std::string>& server_ids,
                                 const AddressLoader& load_address, const Pinger& ping,
                                 std::size_t max_parallel) {
  std::vector<SpeedTestItem> results;
  results.reserve(server_ids.size());
  std::mutex results_mutex;
  std::atomic<std::size_t> next{0};

  const auto work = [&] {
    // The atomic increment hands each index to exactly one worker.
    for (std::size_t i = next++; i < server_ids.size(); i = next++) {
      SpeedTestItem item = measure_server(server_ids[i], load_address, ping);
      // Locked only after the measurement, so slow pings do not hold up other workers.
      std::lock_guard lock(results_mutex);
      results.push_back(std::move(item));
    }
  };
  {
    // Three ids with a limit of 16 give three workers; a limit of 0 counts as 1.
    const std::size_t workers = std::min(std::max<std::size_t>(max_parallel, 1), server_ids.size());
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    try {
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started (or this one) take the whole list.
      if (threads.empty()) work();
    }
  }  // joined here
  return SpeedTestResponse::from_results(std::move(results));
}

}  // namespace vek::speed_test
