#pragma once

#include <cstdint>
#include <functional>

#include "handle/now_time.hpp"

namespace lyr::handle::recv_data {

// Milliseconds since the Unix epoch (`now_time`); tests replace it to pin the 16-bit heartbeat
// clock, whose wrap decides whether a round trip can be measured.
using WallClock = std::function<std::uint64_t()>;

}  // namespace lyr::handle::recv_data
