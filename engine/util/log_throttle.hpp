#pragma once
// Records that others can cause at will (a refused request, a stranger's connection), kept from
// flooding the log: the log file is bounded and starts over when full, so a flood would push out
// every earlier record. Per kind: the first `burst` records of an interval are written as they
// come; the rest of that interval are only counted (never formatted), and the count is written as
// one line with the first record of the kind after the interval, or by flush().
//
//   LogThrottle rejected(kLog, Level::Warn, "rejected tap notification from disallowed ip");
//   rejected.log("rejected tap notification from disallowed ip {}", ip);
//
// Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/log.hpp"

namespace lyr::log {

struct ThrottleLimits {
  std::size_t burst = 5;
  std::chrono::steady_clock::duration interval = std::chrono::minutes(5);
};

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = ThrottleLimits;

  // `kind` names the records in the count's line.
  LogThrottle(const Logger& logger, Level level, std::string kind, Limits limits = {})
      : logger_(logger), level_(level), kind_(std::move(kind)), limits_(limits) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level_) || !admit()) return;
    logger_.log(level_, format, std::forward<Args>(args)...);
  }

  // Writes the count of the records left out so far, if any.
  void flush();

 private:
  bool admit();
  void write_left_out();  // caller holds mutex_

  const Logger logger_;
  const Level level_;
  const std::string kind_;
  const Limits limits_;
  std::mutex mutex_;
  std::optional<Clock::time_point> interval_start_;
  std::size_t written_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace lyr::log
