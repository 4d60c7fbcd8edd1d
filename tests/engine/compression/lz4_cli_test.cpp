// The lz4 command-line tool is the independent oracle for the block format: its legacy frame
// (magic 02 21 4C 18, then per block a little-endian 32-bit size and a raw LZ4 block) wraps
// exactly the kind of block a compressed packet carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "compression/lz4_compressor.hpp"
#include "test_packets.hpp"
#include "tests/support/program_runner.hpp"

namespace lyr::compression {
namespace {

using test::Bytes;

constexpr const char* kLz4 = "/usr/bin/lz4";
const Bytes kLegacyMagic = {0x02, 0x21, 0x4C, 0x18};

struct Sample {
  const char* name;
  Bytes payload;
};

Bytes random_with_zero_run() {
  Bytes b = test::random_bytes(1400, 6);
  std::fill(b.begin() + 300, b.begin() + 500, 0);
  return b;
}

std::vector<Sample> samples() {
  auto ip = test::overlay_ip_packet(1400);
  return {
      {"ip packet", Bytes(ip.begin() + 12, ip.end())},
      {"random", test::random_bytes(1400, 1)},
      // Varied bytes get LZ4's quick setting; with a run inside, its block holds a match.
      {"random with a zero run", random_with_zero_run()},
      {"one byte", {0x45}},
      {"zeros", Bytes(4000, 0)},
      {"largest payload", test::random_bytes(65524, 2)},
      // The same bytes right after each other: every block must stand alone, never refer back
      // to what this thread compressed before.
      {"ip packet again", Bytes(ip.begin() + 12, ip.end())},
      {"ip packet once more", Bytes(ip.begin() + 12, ip.end())},
  };
}

Bytes packet_with_payload(const Bytes& payload) {
  Bytes b(12, 0xA5);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(Lz4Cli, DecompressesOurBlocks) {
  ::lyr::test::TempDir dir;
  ASSERT_TRUE(dir.valid());
  for (const auto& s : samples()) {
    auto src = *OwnedPacket::new_(packet_with_payload(s.payload));
    // Room for any block of this size (LZ4's bound is below n + n/255 + 16).
    auto dst = *OwnedPacket::new_(Bytes(12 + s.payload.size() + s.payload.size() / 255 + 16));
    ASSERT_TRUE(Lz4Compressor::compress(src, dst)) << s.name;

    Bytes framed = kLegacyMagic;
    const auto n = static_cast<std::uint32_t>(dst.payload().size());
    framed.insert(framed.end(),
                  {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
    framed.insert(framed.end(), dst.payload().begin(), dst.payload().end());
    ASSERT_TRUE(::lyr::test::write_file(dir.file("ours.lz4"), framed));

    auto r = ::lyr::test::run_program(dir, {kLz4, "-d", "-c", "-q", dir.file("ours.lz4")});
    ASSERT_EQ(r.exit_code, 0) << s.name << ": " << r.err;
    EXPECT_EQ(r.out, s.payload) << s.name;
  }
}

TEST(Lz4Cli, WeDecompressItsBlocks) {
  ::lyr::test::TempDir dir;
  ASSERT_TRUE(dir.valid());
  for (const auto& s : samples()) {
    // The fast and the high-compression encoders produce different blocks; both must decode.
    for (const char* level : {"-1", "-9"}) {
      ASSERT_TRUE(::lyr::test::write_file(dir.file("plain.bin"), s.payload));
      auto r =
          ::lyr::test::run_program(dir, {kLz4, "-l", level, "-c", "-q", dir.file("plain.bin")});
      ASSERT_EQ(r.exit_code, 0) << s.name << ": " << r.err;
      const Bytes& framed = r.out;
      ASSERT_GE(framed.size(), 8u) << s.name;
      ASSERT_EQ(Bytes(framed.begin(), framed.begin() + 4), kLegacyMagic) << s.name;
      const std::size_t n = std::size_t{framed[4]} | (std::size_t{framed[5]} << 8) |
                            (std::size_t{framed[6]} << 16) | (std::size_t{framed[7]} << 24);
      ASSERT_EQ(framed.size(), 8 + n) << s.name << ": one block expected";

      Bytes block_packet(12, 0);
      block_packet.insert(block_packet.end(), framed.begin() + 8, framed.end());
      auto src = *OwnedPacket::new_(std::move(block_packet));
      auto dst = *OwnedPacket::new_(Bytes(65536, 0x5A));
      ASSERT_TRUE(Lz4Compressor::decompress(src, dst)) << s.name << " " << level;
      EXPECT_EQ(Bytes(dst.payload().begin(), dst.payload().end()), s.payload)
          << s.name << " " << level;
    }
  }
}

}  // namespace
}  // namespace lyr::compression
