#pragma once
// CompressionAlgorithm: the first byte of the extension tail. 1 is LZ4; any other byte is kept
// as Unknown(byte) so that errors can name it.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace lyr::compression {

class CompressionAlgorithm {
 public:
  enum class Kind : std::uint8_t { Lz4, Unknown };

  static constexpr std::uint8_t kLz4Byte = 1;

  static constexpr CompressionAlgorithm from(std::uint8_t byte) {
    return CompressionAlgorithm(byte);
  }
  static constexpr CompressionAlgorithm lz4() { return CompressionAlgorithm(kLz4Byte); }

  constexpr Kind kind() const { return byte_ == kLz4Byte ? Kind::Lz4 : Kind::Unknown; }
  constexpr std::uint8_t byte() const { return byte_; }

  // Debug form: "Lz4" or "Unknown(7)".
  std::string to_string() const {
    return kind() == Kind::Lz4 ? std::string("Lz4") : fmt::format("Unknown({})", byte_);
  }

  constexpr bool operator==(const CompressionAlgorithm&) const = default;

 private:
  constexpr explicit CompressionAlgorithm(std::uint8_t byte) : byte_(byte) {}

  std::uint8_t byte_;
};

}  // namespace lyr::compression

template <>
struct fmt::formatter<lyr::compression::CompressionAlgorithm> : fmt::formatter<std::string_view> {
  auto format(const lyr::compression::CompressionAlgorithm& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
