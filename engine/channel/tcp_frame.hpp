#pragma once
// TCP framing: 4 bytes [0x00, 24-bit big-endian length] before every packet. Writers accept any
// length up to 0xFFFFFF; readers only 12 to 65,536.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::channel {

inline constexpr std::size_t kFrameHeaderLen = 4;
inline constexpr std::size_t kMaxWriteFrame = 0xFFFFFF;
inline constexpr std::size_t kMinReadFrame = 12;
inline constexpr std::size_t kMaxReadFrame = 65536;

using FrameHeader = std::array<std::uint8_t, kFrameHeaderLen>;

// Fails with "超过了tcp的最大长度传输" above 0xFFFFFF.
Result<FrameHeader> encode_frame_header(std::size_t len);

// The packet length a received header announces. Fails with "tcp数据流错误 {remote}" for a
// first byte other than 0 and "tcp数据长度无效 {remote}" outside 12 to 65,536.
Result<std::size_t> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderLen> header,
                                        const SocketAddr& remote);

}  // namespace lyr::channel
