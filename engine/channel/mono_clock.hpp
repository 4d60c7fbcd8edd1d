#pragma once
// The monotonic clock of the transport, passed in as a function so tests can move time by hand.

#include <chrono>
#include <functional>

namespace lyr::channel {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using NowFn = std::function<Instant()>;

inline Instant steady_now() {
  return std::chrono::steady_clock::now();
}

}  // namespace lyr::channel
