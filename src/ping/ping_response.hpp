#pragma once
// The outcome of one latency measurement, as the page reads it.

#include <cstdint>
#include <optional>
#include <string>

namespace vek::ping {

struct PingResponse {
  bool success = false;
  std::optional<std::uint32_t> ping;  // whole milliseconds
  std::optional<std::string> error;
  bool timeout = false;

  bool operator==(const PingResponse&) const = default;
};

}  // namespace vek::ping
