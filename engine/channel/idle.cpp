/*
 * Looks for the first route whose silence has reached the limit and, if there is none, works out
 * how long the caller may sleep before one could get there.
 */
#include "channel/idle.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <shared_mutex>

namespace lyr::channel {

Idle::Idle(Duration idle_limit, std::shared_ptr<const RouteTable> table)
    : idle_limit_(idle_limit), table_(std::move(table)) {
  assert(table_ != nullptr);
}

IdleCheck Idle::next_idle() const {
  const RouteTable& table = *table_;
  // The clock is read once, after the lock is taken, so every route is measured against the same
  // instant and time spent waiting for the lock counts as silence.
  std::shared_lock lock(table.mutex_);
  if (table.map_.empty()) return IdleCheck{IdleCheck::NoRoutes{}};
  const Instant now = table.now();
  // Starting at zero makes a receive stored after `now` was read count as no silence.
  Duration largest_silence = Duration::zero();
  for (const auto& [ip, list] : table.map_) {
    for (const RouteTable::Entry& e : list) {
      const Duration silence = now - e.last_read.load();
      if (silence >= idle_limit_) return IdleCheck{IdleCheck::TimedOut{ip, e.route}};
      largest_silence = std::max(largest_silence, silence);
    }
  }
  // With a limit of 10 s and silences of 3 s and 7 s the answer is 3 s.
  return IdleCheck{IdleCheck::SleepFor{std::max(idle_limit_ - largest_silence, Duration::zero())}};
}

}  // namespace lyr::channel
