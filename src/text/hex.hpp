#pragma once
// Hexadecimal text: two digits per byte, high nibble first.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vek::text {

// Lower-case digits.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Upper- or lower-case digits, no prefix or separators; an odd length or any other character is
// an error.
lyr::Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace vek::text
