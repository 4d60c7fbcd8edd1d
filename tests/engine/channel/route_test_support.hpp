#pragma once
// Shared by the route tests: a hand-moved clock, a short way to write routes, readable failures.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "channel/mono_clock.hpp"
#include "channel/route_table.hpp"

namespace lyr::channel {

inline void PrintTo(const Route& route, std::ostream* os) {
  *os << fmt::format("{}", route);
}

namespace test {

// A monotonic clock moved by hand, so time-based behaviour is tested without sleeping.
class ManualClock {
 public:
  // Starts far from zero so that instants before "now" stay meaningful.
  ManualClock() : ns_(std::chrono::nanoseconds(std::chrono::hours(1)).count()) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Instant now() const { return Instant(Duration(ns_.load())); }
  void advance(Duration d) { ns_ += d.count(); }
  // The function handed to the code under test; the clock must outlive it.
  NowFn fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<Duration::rep> ns_;
};

// Path number n: UDP socket n towards 198.18.0.n:4000.
inline RouteKey key(std::size_t n) {
  return RouteKey{ConnectProtocol::UDP, n,
                  SocketAddr(Ipv4Addr(198, 18, 0, static_cast<std::uint8_t>(n)), 4000)};
}
inline Route route(std::size_t n, std::uint8_t metric, std::int64_t rt) {
  return Route::from_key(key(n), metric, rt);
}

inline constexpr Ipv4Addr kPeer{172, 23, 0, 2};
inline constexpr Ipv4Addr kOtherPeer{172, 23, 0, 3};

}  // namespace test
}  // namespace lyr::channel
