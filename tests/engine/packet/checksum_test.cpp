#include "packet/checksum.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "checksum_oracle.hpp"
#include "packet/ipv4_packet.hpp"

namespace lyr::packet {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CalChecksum, KnownVectors) {
  struct Case {
    Bytes in;
    std::uint16_t sum;
  } cases[] = {
      {{0x45, 0x00, 0x00, 0x1c}, 0xBAE3},
      {{0x01}, 0xFEFF},
      {{}, 0xFFFF},
      // An odd last byte is the high byte of a word: 00 01 02 sums 0x0001 + 0x0200.
      {{0x00, 0x01, 0x02}, 0xFDFE},
      // Carries fold back in: FFFF + 0001 = 1 0000 -> 0001.
      {{0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},
  };
  for (const auto& c : cases) EXPECT_EQ(cal_checksum(c.in), c.sum) << c.in.size() << " bytes";
}

// The partial sum continues from `initial` as if those words came first.
TEST(OnesSum, ContinuesFromTheInitialSum) {
  const Bytes a = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const Bytes b = {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x01};
  Bytes ab = b;
  ab.insert(ab.end(), a.begin(), a.end());
  EXPECT_EQ(ones_sum(a, ones_sum(b)), ones_sum(ab));
  EXPECT_EQ(ones_sum({}, 0x1234), 0x1234);
  EXPECT_EQ(ones_sum(Bytes{0xFF, 0xFF}, 0xFFFF), 0xFFFF);
  const std::uint8_t src[4] = {172, 23, 0, 2};
  const std::uint8_t dst[4] = {172, 23, 0, 3};
  // 0xAC17 + 0x0002 + 0xAC17 + 0x0003 + 6 + 40, folded.
  EXPECT_EQ(pseudo_header_sum(src, dst, 6, 40), (0xAC17 + 2 + 0xAC17 + 3 + 6 + 40) % 0xFFFF);
}

TEST(CalChecksum, AgreesWithPython) {
  std::mt19937 rng(71);
  std::vector<Bytes> inputs;
  for (std::size_t len : {0u, 1u, 2u, 3u, 9u, 19u, 20u, 60u, 61u, 1499u, 1500u, 65535u}) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    inputs.push_back(b);
  }
  // All ones: the largest sum a 64 KiB input can build.
  inputs.push_back(Bytes(65536, 0xFF));
  const auto expected = test::python_checksums(inputs);
  ASSERT_EQ(expected.size(), inputs.size()) << "python oracle failed";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(cal_checksum(inputs[i]), expected[i]) << inputs[i].size() << " bytes";
    // The four-bytes-a-step partial sum complements to the same, also from an odd start.
    EXPECT_EQ(static_cast<std::uint16_t>(~ones_sum(inputs[i])), expected[i])
        << inputs[i].size() << " bytes";
    // Stored back into the data, the checksum makes the sum over everything verify as 0.
    if (inputs[i].size() >= 2 && inputs[i].size() % 2 == 0) {
      Bytes with = inputs[i];
      with.push_back(static_cast<std::uint8_t>(expected[i] >> 8));
      with.push_back(static_cast<std::uint8_t>(expected[i]));
      EXPECT_EQ(cal_checksum(with), 0) << inputs[i].size() << " bytes";
    }
  }
}

// update_checksum over headers with every header length 5..15 (options included), checked
// against Python on the same header with the checksum field zeroed.
TEST(IpV4Checksum, HeaderChecksumAgreesWithPython) {
  std::mt19937 rng(5);
  std::vector<Bytes> packets, zeroed_headers;
  for (std::uint8_t ihl = 5; ihl <= 15; ++ihl) {
    Bytes p(ihl * 4u + 10u);
    for (auto& x : p) x = static_cast<std::uint8_t>(rng());
    p[0] = static_cast<std::uint8_t>(0x40 | ihl);
    packets.push_back(p);
    Bytes h(p.begin(), p.begin() + ihl * 4);
    h[10] = h[11] = 0;
    zeroed_headers.push_back(h);
  }
  const auto expected = test::python_checksums(zeroed_headers);
  ASSERT_EQ(expected.size(), packets.size()) << "python oracle failed";
  for (std::size_t i = 0; i < packets.size(); ++i) {
    Bytes p = packets[i];
    auto ip = IpV4Packet<>::new_(p);
    ASSERT_TRUE(ip);
    ASSERT_TRUE(ip->update_checksum());
    EXPECT_EQ(ip->checksum(), expected[i]) << "header length " << ip->header_len();
    EXPECT_EQ(cal_checksum(std::span(p).first(ip->header_len())), 0);
    // Only bytes 10..11 changed; the payload behind the header is not covered.
    p[10] = packets[i][10];
    p[11] = packets[i][11];
    EXPECT_EQ(p, packets[i]);
  }
}

}  // namespace
}  // namespace lyr::packet
