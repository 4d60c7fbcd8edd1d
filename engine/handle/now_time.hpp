#pragma once

#include <chrono>
#include <cstdint>

namespace lyr::handle {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
inline std::uint64_t now_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace lyr::handle
