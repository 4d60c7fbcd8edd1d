#pragma once
// Finds routes that have received nothing for too long, so maintenance can drop them.

#include <memory>
#include <variant>

#include "channel/mono_clock.hpp"
#include "channel/route_table.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::channel {

struct IdleCheck {
  // The first route met whose silence reached the limit.
  struct TimedOut {
    Ipv4Addr ip;
    Route route;
  };
  // Nothing timed out; the oldest route will after this long.
  struct SleepFor {
    Duration duration;
  };
  // The table holds no address.
  struct NoRoutes {};

  std::variant<TimedOut, SleepFor, NoRoutes> value;

  const TimedOut* timed_out() const { return std::get_if<TimedOut>(&value); }
  const SleepFor* sleep_for() const { return std::get_if<SleepFor>(&value); }
  bool no_routes() const { return std::holds_alternative<NoRoutes>(value); }
};

class Idle {
 public:
  // `table` must not be null; it is read with the table's own clock.
  Idle(Duration idle_limit, std::shared_ptr<const RouteTable> table);

  // Scans under the table's shared lock; changes nothing.
  IdleCheck next_idle() const;

  Duration idle_limit() const { return idle_limit_; }

 private:
  Duration idle_limit_;
  std::shared_ptr<const RouteTable> table_;
};

}  // namespace lyr::channel
