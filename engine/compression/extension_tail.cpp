/*
 * Builds the error texts for the header's templates in ordinary functions, so they are not
 * instantiated per buffer type.
 */
#include "compression/extension_tail.hpp"

#include <fmt/format.h>

namespace lyr::compression::detail {

Error not_extension() {
  return Error("not extension");
}

Error unknown_extension(std::uint8_t kind) {
  return Error(fmt::format("unknown extension {}", kind));
}

// Algorithm byte 7 reads "Unknown decompress Unknown(7)".
Error unknown_decompress(CompressionAlgorithm algorithm) {
  return Error(fmt::format("Unknown decompress {}", algorithm));
}

}  // namespace lyr::compression::detail
