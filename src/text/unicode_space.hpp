#pragma once
// White space as Unicode defines it (the White_Space property), on UTF-8 text. Names typed by
// users and texts printed by the system may carry no-break or ideographic spaces, which an ASCII
// trim would keep. Bytes that are not valid UTF-8 are never taken for white space.

#include <string>
#include <string_view>
#include <vector>

namespace vek::text {

// The text without white space at either end (a view into `text`).
std::string_view trim_unicode_space(std::string_view text);

// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// ASCII letters A-Z lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace vek::text
