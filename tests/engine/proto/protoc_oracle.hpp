#pragma once
// Runs /usr/bin/protoc on the engine's message.proto: the independent encoder the codec tests
// compare against.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lyr::test {

// protoc --encode=<type>: text format in, binary encoding out.
Result<std::string> protoc_encode(std::string_view type, std::string_view text);

// protoc --decode_raw: binary in, field numbers and values (in wire order) out.
Result<std::string> protoc_decode_raw(std::string_view bytes);

}  // namespace lyr::test
