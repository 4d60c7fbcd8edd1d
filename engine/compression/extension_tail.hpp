#pragma once
// The extension tail: 4 bytes ending the payload of a packet whose extension flag is set.
// Byte 0 names the algorithm (1 = LZ4), bytes 1 and 2 are written as 0 and never read, byte 3 is
// the extension kind (0 = compression). Compression happens before encryption and is undone
// after decryption, so the tail lies inside the encrypted part.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "compression/compression_algorithm.hpp"
#include "compression/compressor.hpp"
#include "compression/lz4_compressor.hpp"
#include "protocol/net_packet.hpp"
#include "util/result.hpp"

namespace lyr::compression {

inline constexpr std::size_t kTailLen = 4;
inline constexpr std::array<std::uint8_t, kTailLen> kLz4Tail = {CompressionAlgorithm::kLz4Byte, 0,
                                                                0, 0};
inline constexpr std::uint8_t kCompressionExtension = 0;
// Smaller packets (header included) are never compressed.
inline constexpr std::size_t kMinCompressLen = 128;
// A compressed packet (tail included) is kept only when it is more than this much shorter.
inline constexpr std::size_t kMinSaving = 16;

namespace detail {
Error not_extension();
Error unknown_extension(std::uint8_t kind);
Error unknown_decompress(CompressionAlgorithm algorithm);
}  // namespace detail

// Undoes the extension tail of a decrypted packet. false: no tail, use the packet unchanged.
// true: the decompressed packet, header included (extension flag clear), is in `extend`.
// On a failure after the tail was read the packet stays shortened with its flag cleared.
template <class B, class E>
Result<bool> handle_extension_tail(NetPacket<B>& packet, NetPacket<E>& extend) {
  if (!packet.is_extension()) return false;
  const std::size_t len = packet.data_len();
  if (len == protocol::kHeaderLen) return detail::not_extension();
  const auto bytes = packet.buffer();
  const std::uint8_t kind = bytes[len - 1];
  if (kind != kCompressionExtension) return detail::unknown_extension(kind);
  if (len < protocol::kHeaderLen + kTailLen) return Error::invalid_data("data_len invalid");
  const auto algorithm = CompressionAlgorithm::from(bytes[len - kTailLen]);
  LYR_TRY(packet.set_data_len(len - kTailLen));
  packet.set_extension_flag(false);
  if (algorithm.kind() != CompressionAlgorithm::Kind::Lz4) {
    return detail::unknown_decompress(algorithm);
  }
  LYR_TRY(Lz4Compressor::decompress(packet, extend));
  std::memmove(extend.raw_buffer().data(), packet.head().data(), protocol::kHeaderLen);
  return true;
}

// The outgoing decision for IP data to peers. With `Lz4` and a packet of at least 128 bytes the
// payload is compressed into `compressed`, which gets the packet's header with the extension
// flag and the LZ4 tail. true: send `compressed`; false: send `packet` as it is.
template <class B, class C>
Result<bool> compress_outgoing(Compressor setting, const NetPacket<B>& packet,
                               NetPacket<C>& compressed) {
  if (setting != Compressor::Lz4 || packet.data_len() < kMinCompressLen) return false;
  const std::size_t room = compressed.raw_buffer().size() - protocol::kHeaderLen;
  if (room < kTailLen) return Error::invalid_data("data_len invalid");
  // A block that is not shorter than this could never be kept. Capping the output there stops
  // LZ4 early, and a packet that does not shrink (up to the largest the buffers hold) goes out
  // uncompressed instead of failing for want of room.
  const std::size_t useful = packet.payload().size() - kMinSaving - kTailLen - 1;
  const auto out =
      compressed.raw_buffer().subspan(protocol::kHeaderLen, std::min(room - kTailLen, useful));
  LYR_TRY_ASSIGN(const std::size_t n, detail::lz4_compress_block(packet.payload(), out));
  const std::size_t total = protocol::kHeaderLen + n + kTailLen;
  if (n == 0 || total + kMinSaving >= packet.data_len()) return false;

  auto raw = compressed.raw_buffer();
  std::memmove(raw.data(), packet.head().data(), protocol::kHeaderLen);
  std::memcpy(raw.data() + protocol::kHeaderLen + n, kLz4Tail.data(), kTailLen);
  LYR_TRY(compressed.set_data_len(total));
  compressed.set_extension_flag(true);
  return true;
}

}  // namespace lyr::compression
