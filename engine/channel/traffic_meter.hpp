#pragma once
// Bytes counted per virtual address, with a short history of one-second slots.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "channel/mono_clock.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::channel {

// What a meter has counted for one address.
struct AddressTraffic {
  std::uint64_t total = 0;
  std::uint64_t current = 0;           // bytes in the open slot
  std::vector<std::uint64_t> history;  // closed slots, oldest first
};

// A cheap handle: copies share one record, guarded by one mutex, so every thread may count.
class TrafficMeterMultiAddress {
 public:
  static constexpr std::size_t kDefaultHistoryLen = 100;

  // The same as new_(kDefaultHistoryLen).
  TrafficMeterMultiAddress();
  static TrafficMeterMultiAddress new_(std::size_t history_len, NowFn now = steady_now);

  void add_traffic(Ipv4Addr ip, std::uint64_t bytes) const;

  std::uint64_t total() const;
  std::optional<AddressTraffic> address(Ipv4Addr ip) const;
  std::size_t history_len() const { return history_len_; }

 private:
  struct State;
  TrafficMeterMultiAddress(std::shared_ptr<State> state, std::size_t history_len);

  std::shared_ptr<State> state_;
  std::size_t history_len_;
};

}  // namespace lyr::channel
