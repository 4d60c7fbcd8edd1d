// Which LZ4 setting a payload gets, and that the quick one still finds long repeats.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "compression/extension_tail.hpp"
#include "compression/lz4_compressor.hpp"
#include "test_packets.hpp"

namespace lyr::compression {
namespace {

using test::Bytes;

Bytes text_bytes(std::size_t n) {
  const std::string words =
      "The relay forwards every packet of a peer whose direct path is not yet known; "
      "a heartbeat measures each route and the table keeps the fastest one first. ";
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(words[i % words.size()]);
  return b;
}

// Random bytes of an alphabet of 64 symbols: as incompressible for LZ4 as random bytes, but no
// more varied than text.
Bytes base64_like(std::size_t n) {
  Bytes b = test::random_bytes(n, 11);
  for (auto& x : b) x = static_cast<std::uint8_t>('+' + (x & 63));
  return b;
}

Bytes random_with_zero_run(std::size_t n, std::size_t run) {
  Bytes b = test::random_bytes(n, 12);
  std::fill(b.begin() + 100, b.begin() + 100 + static_cast<std::ptrdiff_t>(run), 0);
  return b;
}

TEST(Lz4Acceleration, VariedBytesGetTheQuickSetting) {
  const struct {
    const char* name;
    Bytes payload;
    int acceleration;
  } cases[] = {
      {"random", test::random_bytes(1400, 1), detail::kLz4Quick},
      {"largest random payload", test::random_bytes(65524, 2), detail::kLz4Quick},
      {"random with a short zero run", random_with_zero_run(1400, 200), detail::kLz4Quick},
      {"text", text_bytes(1400), detail::kLz4Thorough},
      {"ip packet", test::overlay_ip_packet(1400), detail::kLz4Thorough},
      {"zeros", Bytes(1400, 0), detail::kLz4Thorough},
      {"base64-like", base64_like(1400), detail::kLz4Thorough},
      {"random with a long zero run", random_with_zero_run(1400, 600), detail::kLz4Thorough},
      {"116 random bytes", test::random_bytes(116, 3), detail::kLz4Quick},
      // Fewer bytes than the quick setting's count of distinct values: never quick.
      {"40 random bytes", test::random_bytes(40, 3), detail::kLz4Thorough},
      {"one byte", {0x45}, detail::kLz4Thorough},
      {"empty", {}, detail::kLz4Thorough},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::lz4_acceleration(c.payload), c.acceleration) << c.name;
  }
}

// The quick setting skips ahead only while it finds nothing: a long run inside random bytes is
// still found, and the packet still goes out compressed and comes back whole.
TEST(Lz4Acceleration, QuickSettingStillCompressesLongRepeats) {
  const Bytes payload = random_with_zero_run(1400, 200);
  ASSERT_EQ(detail::lz4_acceleration(payload), detail::kLz4Quick);
  Bytes p = {0x02, 4, 4, 0x66, 10, 26, 0, 2, 10, 26, 0, 3};
  p.insert(p.end(), payload.begin(), payload.end());
  auto packet = *OwnedPacket::new_(p);
  auto compressed = *OwnedPacket::new_(Bytes(65536));
  auto r = compress_outgoing(Compressor::Lz4, packet, compressed);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_LT(compressed.data_len() + 150, packet.data_len());

  auto extend = *OwnedPacket::new_(Bytes(65536));
  auto back = handle_extension_tail(compressed, extend);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_TRUE(*back);
  EXPECT_EQ(Bytes(extend.buffer().begin(), extend.buffer().end()), p);
}

}  // namespace
}  // namespace lyr::compression
