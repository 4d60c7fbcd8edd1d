// Arbitrary decrypted packet bytes through handle_extension_tail into a 64 KiB second buffer.
// Whatever decompresses must fit that buffer; and compressing any packet on the outgoing path
// and handling its tail must give that packet back.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compression/extension_tail.hpp"
#include "protocol/net_packet.hpp"

namespace {

constexpr std::size_t kBufferLen = 65536;

std::array<std::uint8_t, kBufferLen>& extend_buffer() {
  static std::array<std::uint8_t, kBufferLen> buffer;
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lyr::compression::Compressor;
  std::vector<std::uint8_t> bytes(data, data + size);
  auto packet = lyr::SpanPacket::new_(std::span<std::uint8_t>(bytes));
  if (!packet) return 0;
  auto extend = *lyr::SpanPacket::new_(std::span<std::uint8_t>(extend_buffer()));

  const std::vector<std::uint8_t> original(bytes);
  auto r = lyr::compression::handle_extension_tail(*packet, extend);
  if (r && *r) {
    if (extend.data_len() > kBufferLen || extend.is_extension()) __builtin_trap();
    if (std::memcmp(extend.buffer().data(), packet->buffer().data(), 12) != 0) __builtin_trap();
  }
  if (r && !*r && !std::equal(original.begin(), original.end(), bytes.begin())) __builtin_trap();

  // Round trip of the original bytes as an outgoing packet.
  std::vector<std::uint8_t> out_bytes(original);
  out_bytes[0] &= static_cast<std::uint8_t>(~0x20);
  auto outgoing = *lyr::SpanPacket::new_(std::span<std::uint8_t>(out_bytes));
  static std::array<std::uint8_t, kBufferLen> compressed_buffer;
  auto compressed = *lyr::SpanPacket::new_(std::span<std::uint8_t>(compressed_buffer));
  auto c = lyr::compression::compress_outgoing(Compressor::Lz4, outgoing, compressed);
  if (!c) __builtin_trap();
  if (*c) {
    auto back = lyr::compression::handle_extension_tail(compressed, extend);
    if (!back || !*back) __builtin_trap();
    if (extend.data_len() != out_bytes.size()) __builtin_trap();
    if (!std::equal(out_bytes.begin(), out_bytes.end(), extend.buffer().begin())) __builtin_trap();
  }
  return 0;
}
