#pragma once
// Reading what one run of the system ping tool printed: whether it failed (exit status or a
// failure phrase anywhere in the output), whether that failure was a time-out, and otherwise the
// latency in whole milliseconds. Pure functions; the phrases are matched ignoring ASCII case.

#include <span>
#include <string>
#include <string_view>

#include "types/speed_test_records.hpp"

namespace vek::ping {

// True when any phrase occurs in the text, ASCII letters compared without case.
bool contains_any(std::string_view text, std::span<const std::string_view> phrases);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// wait_status as waitpid reports it; an end by a signal counts as failed.
PingResponse build_ping_response(int wait_status, std::string_view stdout_bytes,
                                 std::string_view stderr_bytes);

}  // namespace vek::ping
