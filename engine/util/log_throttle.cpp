/*
 * Decides under one mutex whether a record is written or only counted. An interval starts with the
 * first record after the previous one ran out, not on a timer.
 */
#include "util/log_throttle.hpp"

namespace lyr::log {

bool LogThrottle::admit() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (!interval_start_ || now - *interval_start_ >= limits_.interval) {
    // Runs before the new record is logged, so the old count comes first.
    write_left_out();
    interval_start_ = now;
    written_ = 0;
  }
  if (written_ < limits_.burst) {
    ++written_;
    return true;
  }
  ++left_out_;
  return false;
}

void LogThrottle::flush() {
  std::lock_guard lock(mutex_);
  write_left_out();
}

void LogThrottle::write_left_out() {
  if (left_out_ == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.interval).count();
  logger_.log(level_, "left out {} more \"{}\" (at most {} are written every {} s)", left_out_,
              kind_, limits_.burst, seconds);
  left_out_ = 0;
}

}  // namespace lyr::log
