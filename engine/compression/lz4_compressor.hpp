#pragma once
// LZ4 block format (no frame, no size prefix, no checksum) over overlay packet payloads.
// Both operations write into a second buffer the caller owns, from offset 12 on, and leave its
// header bytes alone.

#include <cstdint>
#include <span>

#include "protocol/net_packet.hpp"
#include "util/result.hpp"

namespace lyr::compression {

namespace detail {
// Compresses `in` into `out`; 0 when the block does not fit in `out`.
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
