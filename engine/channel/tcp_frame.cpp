/*
 * Turns a packet length into the 4-byte prefix sent before it, and a received prefix back into a
 * length, with each direction refusing what its own limits exclude.
 */
#include "channel/tcp_frame.hpp"

namespace lyr::channel {

Result<FrameHeader> encode_frame_header(std::size_t len) {
  if (len > kMaxWriteFrame) return Error::invalid_data("超过了tcp的最大长度传输");
  return FrameHeader{0, static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(len)};
}

Result<std::size_t> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderLen> header,
                                        const SocketAddr& remote) {
  if (header[0] != 0) return Error::invalid_data(fmt::format("tcp数据流错误 {}", remote));
  // Bytes 00 01 00 00 give 65,536, still accepted; 00 00 00 0B gives 11, too short.
  const std::size_t len =
      (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3];
  if (len < kMinReadFrame || len > kMaxReadFrame) {
    return Error::invalid_data(fmt::format("tcp数据长度无效 {}", remote));
  }
  return len;
}

}  // namespace lyr::channel
