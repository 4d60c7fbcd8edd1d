#include "compression/lz4_compressor.hpp"

#include <fmt/format.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace lyr::compression::detail {

namespace {

// LZ4 works neither in place nor on overlapping ranges.
bool overlap(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  const auto* a0 = a.data();
  const auto* b0 = b.data();
  return std::less<>()(a0, b0 + b.size()) && std::less<>()(b0, a0 + a.size());
}

int clamp_capacity(std::size_t n) {
  return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

// One compression state per thread. LZ4_compress_default clears its 16 KiB hash table on every
// call, which costs more than compressing a packet; a fast reset instead only marks the old
// entries stale, and the block that follows is just as independent of earlier ones.
class StreamState {
 public:
  StreamState() { LZ4_initStream(&stream_, sizeof stream_); }
  LZ4_stream_t* fresh() {
    LZ4_resetStream_fast(&stream_);
    return &stream_;
  }

 private:
  LZ4_stream_t stream_;
};

}  // namespace

int lz4_acceleration(std::span<const std::uint8_t> in) {
  if (in.empty()) return kLz4Thorough;
  // Evenly spread samples, positions in 1/256 bytes so that any length spreads them whole.
  std::array<std::uint8_t, 256> seen{};
  const std::size_t step = (in.size() << 8) / kLz4Samples;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kLz4Samples; ++i, at += step) seen[in[at >> 8]] = 1;
  // Eight flags a word: each byte lane sums at most 32 ones, then one multiply adds the lanes.
  std::uint64_t lanes = 0;
  for (std::size_t i = 0; i < seen.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, seen.data() + i, 8);
    lanes += word;
  }
  const auto distinct = static_cast<int>((lanes * 0x0101010101010101ull) >> 56);
  return distinct >= kLz4VariedSamples ? kLz4Quick : kLz4Thorough;
}

Error lz4_compress_does_not_fit() {
  return Error("Lz4 compress output does not fit");
}

Result<std::size_t> lz4_compress_block(std::span<const std::uint8_t> in,
                                       std::span<std::uint8_t> out) {
  if (in.size() > LZ4_MAX_INPUT_SIZE) return Error("Lz4 compress input too large");
  if (overlap(in, out)) return Error("Lz4 compress buffers overlap");
  thread_local StreamState state;
  const int n = LZ4_compress_fast_continue(
      state.fresh(), reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
      static_cast<int>(in.size()), clamp_capacity(out.size()), lz4_acceleration(in));
  return static_cast<std::size_t>(std::max(n, 0));
}

Result<std::size_t> lz4_decompress_block(std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out) {
  if (in.size() > INT_MAX) return Error("Lz4 decompress input too large");
  if (overlap(in, out)) return Error("Lz4 decompress buffers overlap");
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), clamp_capacity(out.size()));
  if (n < 0) {
    return Error(
        fmt::format("Lz4 decompress malformed block or output does not fit (error at {})", -n));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace lyr::compression::detail
