#pragma once
// LZ4 block format (no frame, no size prefix, no checksum) over overlay packet payloads.
// Both operations write into a second buffer the caller owns, from offset 12 on, and leave its
// header bytes alone.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/net_packet.hpp"
#include "util/result.hpp"

namespace lyr::compression {

namespace detail {
// LZ4's acceleration for one input. At 1 LZ4 looks for a match at nearly every position of
// bytes that have none, which on 1,400 incompressible bytes (ciphertext, compressed media) costs
// about a third of encrypting them. Input whose sampled bytes are as varied as random bytes gets
// the quick setting instead: LZ4 skips ahead in larger steps while it finds nothing, so such
// input costs a tenth, and text or code (far fewer distinct byte values) keeps the thorough one.
// The choice depends on the input alone: the same bytes always give the same block.
inline constexpr int kLz4Thorough = 1;
inline constexpr int kLz4Quick = 32;
inline constexpr std::size_t kLz4Samples = 64;
// 64 random bytes show about 57 distinct values (standard deviation about 3); text about 30.
inline constexpr int kLz4VariedSamples = 48;
int lz4_acceleration(std::span<const std::uint8_t> in);

// Compresses `in` into `out` at lz4_acceleration(in); 0 when the block does not fit in `out`.
Result<std::size_t> lz4_compress_block(std::span<const std::uint8_t> in,
                                       std::span<std::uint8_t> out);
// Decompresses the block `in` into `out`; returns the decompressed length.
Result<std::size_t> lz4_decompress_block(std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out);
Error lz4_compress_does_not_fit();
}  // namespace detail

class Lz4Compressor {
 public:
  // Source payload -> destination bytes 12.., destination data_len = 12 + compressed length.
  template <class S, class D>
  static Status compress(const NetPacket<S>& src, NetPacket<D>& dst) {
    LYR_TRY_ASSIGN(const std::size_t n,
                   detail::lz4_compress_block(src.payload(), payload_room(dst)));
    if (n == 0) return detail::lz4_compress_does_not_fit();
    return dst.set_data_len(protocol::kHeaderLen + n);
  }

  // Source payload (an LZ4 block) -> destination bytes 12.., data_len = 12 + decompressed length.
  template <class S, class D>
  static Status decompress(const NetPacket<S>& src, NetPacket<D>& dst) {
    LYR_TRY_ASSIGN(const std::size_t n,
                   detail::lz4_decompress_block(src.payload(), payload_room(dst)));
    return dst.set_data_len(protocol::kHeaderLen + n);
  }

 private:
  template <class D>
  static std::span<std::uint8_t> payload_room(NetPacket<D>& dst) {
    return dst.raw_buffer().subspan(protocol::kHeaderLen);
  }
};

}  // namespace lyr::compression
