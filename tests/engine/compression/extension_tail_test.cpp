/*
 * Exercises both directions of packet compression. compress_outgoing writes the 12-byte header, an
 * LZ4 block and a 4-byte tail into a second packet, and handle_extension_tail takes the tail off
 * and expands the block into another one. Both return an error or a bool: true means the second
 * packet holds the result, false means the caller goes on with the first. The receive tests mostly
 * build their input with Lz4Compressor and add the tail by hand, so tail bytes can be varied
 * freely.
 */
#include "compression/extension_tail.hpp"

#include <gtest/gtest.h>

#include <string>

#include "compression/compressor.hpp"
#include "compression/lz4_compressor.hpp"
#include "test_packets.hpp"

namespace lyr::compression {
namespace {

using test::Bytes;

// As large as the longest packet tested, so the buffer is a limit only in the tests that choose a
// smaller one.
constexpr std::size_t kBufferLen = 65536;

Bytes bytes_of(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

// A received, decrypted packet with the extension flag whose payload is `block` + `tail`.
OwnedPacket tailed_packet(const Bytes& block, const Bytes& tail) {
  // Bit 0x20 of the first byte is the extension flag, so 0x22 is a header with the flag set.
  Bytes b = {0x22, 4, 4, 0x66, 10, 26, 0, 2, 10, 26, 0, 3};
  b.insert(b.end(), block.begin(), block.end());
  b.insert(b.end(), tail.begin(), tail.end());
  return *OwnedPacket::new_(std::move(b));
}

// Compression works on the payload alone, so twelve zero bytes are enough as a header. compress
// sets the length of dst, which makes payload() exactly the block.
Bytes lz4_block_of(const Bytes& plain) {
  Bytes in(12, 0);
  in.insert(in.end(), plain.begin(), plain.end());
  auto src = *OwnedPacket::new_(std::move(in));
  auto dst = *OwnedPacket::new_(Bytes(kBufferLen));
  EXPECT_TRUE(Lz4Compressor::compress(src, dst));
  return bytes_of(dst.payload());
}

// The two numberings differ and must not be mixed: Lz4 is 0 as a Compressor setting but 1 as the
// algorithm byte in a packet.
TEST(CompressionNames, DebugForms) {
  EXPECT_EQ(static_cast<int>(Compressor::Lz4), 0);
  EXPECT_EQ(static_cast<int>(Compressor::None), 1);
  EXPECT_EQ(fmt::format("{}", Compressor::Lz4), "Lz4");
  EXPECT_EQ(fmt::format("{}", Compressor::None), "None");
  EXPECT_EQ(fmt::format("{}", CompressionAlgorithm::from(1)), "Lz4");
  EXPECT_EQ(fmt::format("{}", CompressionAlgorithm::from(7)), "Unknown(7)");
  EXPECT_EQ(fmt::format("{}", CompressionAlgorithm::from(0)), "Unknown(0)");
}

// The last payload byte is the kind and is judged before the length: a lone 5 is an unknown
// extension, while three bytes ending in 0 are too few for a tail. A full tail is cut off before
// its algorithm byte is looked at, so algorithm 2 leaves 12 bytes. The garbage case goes from 19
// bytes to 15 and then fails to decompress.
TEST(HandleExtensionTail, RejectsBrokenTails) {
  struct Case {
    const char* name;
    Bytes payload;  // after the header
    const char* error;
    ErrorKind kind;
    std::size_t data_len_after;  // the packet is shortened only once the tail was accepted
  } cases[] = {
      {"nothing after the header", {}, "not extension", ErrorKind::Other, 12},
      {"three bytes, kind 0", {1, 0, 0}, "data_len invalid", ErrorKind::InvalidData, 15},
      {"one byte, kind 5", {5}, "unknown extension 5", ErrorKind::Other, 13},
      {"kind 5", {1, 0, 0, 5}, "unknown extension 5", ErrorKind::Other, 16},
      {"algorithm 2", {2, 0, 0, 0}, "Unknown decompress Unknown(2)", ErrorKind::Other, 12},
      {"empty block", {1, 0, 0, 0}, "Lz4 decompress", ErrorKind::Other, 12},
      {"garbage block", {0xF0, 0xFF, 0xFF, 1, 0, 0, 0}, "Lz4 decompress", ErrorKind::Other, 15},
  };
  for (const auto& c : cases) {
    // Each case's payload already includes its tail, so the second part stays empty.
    auto packet = tailed_packet(c.payload, {});
    auto extend = *OwnedPacket::new_(Bytes(kBufferLen));
    auto r = handle_extension_tail(packet, extend);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(packet.data_len(), c.data_len_after) << c.name;
    // Once the tail was taken off, the flag is cleared even though decompression failed.
    EXPECT_EQ(packet.is_extension(), c.data_len_after == 12 + c.payload.size()) << c.name;
  }
}

// The payload ends in bytes that would pass as a valid tail, so only the cleared flag keeps them
// from being taken off. The 0x77 filling would reveal a write at the start of the second buffer.
TEST(HandleExtensionTail, NoFlagMeansUseThePacketAsItIs) {
  auto packet = tailed_packet({1, 2, 3, 1, 0, 0, 0}, {});
  packet.set_extension_flag(false);
  const Bytes before = bytes_of(packet.buffer());
  auto extend = *OwnedPacket::new_(Bytes(kBufferLen, 0x77));
  auto r = handle_extension_tail(packet, extend);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(bytes_of(packet.buffer()), before);
  EXPECT_EQ(extend.raw_buffer()[0], 0x77);
}

TEST(HandleExtensionTail, UnreadTailBytesAreIgnored) {
  const Bytes plain(500, 'a');
  // Only the two middle bytes differ. The first names the algorithm and the last the kind, so
  // these have to stay as they are.
  for (const Bytes& tail : {Bytes{1, 0, 0, 0}, Bytes{1, 9, 9, 0}, Bytes{1, 0xFF, 0xFF, 0}}) {
    auto packet = tailed_packet(lz4_block_of(plain), tail);
    auto extend = *OwnedPacket::new_(Bytes(kBufferLen));
    auto r = handle_extension_tail(packet, extend);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ(bytes_of(extend.payload()), plain);
    EXPECT_FALSE(extend.is_extension());
  }
}

TEST(HandleExtensionTail, OutputLargerThanTheSecondBufferFails) {
  auto packet = tailed_packet(lz4_block_of(Bytes(1000, 'a')), {1, 0, 0, 0});
  // 512 bytes less the 12-byte header leave room for 500, half of the 1000 that the block expands
  // to.
  auto extend = *ArrayPacket<512>::new_({});
  auto r = handle_extension_tail(packet, extend);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Lz4 decompress", 0), 0u);
}

TEST(HandleExtensionTail, SameBufferIsRefused) {
  auto packet = tailed_packet(lz4_block_of(Bytes(1000, 'a')), {1, 0, 0, 0});
  // A second packet over the same storage would have decompression overwrite the block while still
  // reading it.
  auto alias = *SpanPacket::new_(packet.raw_buffer());
  auto r = handle_extension_tail(packet, alias);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("overlap"), std::string::npos);
}

// Outgoing compression followed by the receiver's tail handling gives the packet back byte for
// byte, header included, with the extension flag clear.
TEST(CompressOutgoing, RoundTripThroughTheTail) {
  // 128 is the shortest length that gets compressed, and 65536 fills the receiving buffer
  // completely.
  for (std::size_t len : {128u, 200u, 1400u, 9000u, 65536u}) {
    const Bytes original = test::overlay_ip_packet(len);
    auto packet = *OwnedPacket::new_(original);
    auto compressed = *OwnedPacket::new_(Bytes(kBufferLen));
    auto r = compress_outgoing(Compressor::Lz4, packet, compressed);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(*r) << len;
    EXPECT_LT(compressed.data_len() + kMinSaving, packet.data_len());
    // The first header byte may change only by the added flag; the other eleven are compared
    // separately below.
    EXPECT_EQ(compressed.raw_buffer()[0], original[0] | 0x20);
    EXPECT_EQ(bytes_of(compressed.head().subspan(1)),
              Bytes(original.begin() + 1, original.begin() + 12));
    EXPECT_EQ(bytes_of(compressed.buffer().last(4)), (Bytes{1, 0, 0, 0}));

    auto extend = *OwnedPacket::new_(Bytes(kBufferLen));
    auto back = handle_extension_tail(compressed, extend);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_TRUE(*back);
    EXPECT_EQ(bytes_of(extend.buffer()), original) << len;
  }
}

// The threshold is on the whole packet: the compressed one (tail included) must be more than 16
// bytes shorter, that is the payload must shrink by more than 20 bytes.
TEST(CompressOutgoing, SendsCompressedOnlyWhenWorthIt) {
  // Payloads of `n` bytes made of a compressible run and random bytes, searched for the one whose
  // block is exactly `shrink` bytes shorter than the payload.
  auto payload_shrinking_by = [](std::size_t n, std::size_t shrink) {
    // A longer zero run makes the block smaller. The size depends on how the encoder splits the
    // data, so each candidate is really compressed: for 1000 bytes and a shrink of 20, the search
    // ends at a block of 980.
    for (std::size_t run = 0; run < n; ++run) {
      Bytes p = test::random_bytes(n, 3);
      std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(run), 0);
      if (lz4_block_of(p).size() + shrink == n) return p;
    }
    ADD_FAILURE() << "no payload shrinking by " << shrink;
    return Bytes();
  };
  // A false in the last field is a normal outcome, not an error. That includes the largest random
  // payload, whose block and tail can't fit in the 65536-byte buffer because random data doesn't
  // shrink.
  struct Case {
    const char* name;
    Compressor setting;
    Bytes packet;
    bool compressed;
  } cases[] = {
      {"127 bytes", Compressor::Lz4, test::overlay_ip_packet(127), false},
      {"128 bytes", Compressor::Lz4, test::overlay_ip_packet(128), true},
      {"setting None", Compressor::None, test::overlay_ip_packet(1400), false},
      {"random payload", Compressor::Lz4, test::random_bytes(1400, 4), false},
      {"largest random payload", Compressor::Lz4, test::random_bytes(65536, 5), false},
  };
  // With a shrink of 20 the result is 12 + 980 + 4 = 996 bytes against 1012, a saving of 16, which
  // isn't enough. With 21 it is 995, a saving of 17, and the compressed form is used.
  for (std::size_t shrink : {20u, 21u}) {
    Bytes p = Bytes(12, 0x02);
    const Bytes payload = payload_shrinking_by(1000, shrink);
    p.insert(p.end(), payload.begin(), payload.end());
    const char* name = shrink == 20 ? "exactly 16 bytes shorter" : "17 bytes shorter";
    auto packet = *OwnedPacket::new_(p);
    auto compressed = *OwnedPacket::new_(Bytes(kBufferLen));
    auto r = compress_outgoing(Compressor::Lz4, packet, compressed);
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    EXPECT_EQ(*r, shrink == 21) << name;
  }
  for (const auto& c : cases) {
    auto packet = *OwnedPacket::new_(c.packet);
    auto compressed = *OwnedPacket::new_(Bytes(kBufferLen));
    auto r = compress_outgoing(c.setting, packet, compressed);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.compressed) << c.name;
    // The caller sends this packet when the answer is false, so it must come through unchanged.
    EXPECT_EQ(bytes_of(packet.buffer()), c.packet) << c.name << ": the packet itself is untouched";
  }
}

TEST(CompressOutgoing, SecondBufferTooSmall) {
  auto packet = *OwnedPacket::new_(test::overlay_ip_packet(1400));
  // Not even room for the tail behind the header.
  auto tiny = *ArrayPacket<15>::new_({});
  // Header and tail need 12 + 4 = 16 bytes, one more than this packet has.
  auto r = compress_outgoing(Compressor::Lz4, packet, tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data_len invalid");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  // Room for header and tail but not for the block: the packet goes out uncompressed.
  auto small = *ArrayPacket<40>::new_({});
  // 40 - 16 leaves 24 bytes for the block of a 1388-byte payload. The original is still usable, so
  // the answer is false instead of an error.
  auto r2 = compress_outgoing(Compressor::Lz4, packet, small);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
}

// The fill bytes show that neither direction writes the header, so whoever calls the compressor
// has to fill it in. Decompression also works with a header of plain 0xEE, so it depends only on
// the payload.
TEST(Lz4Compressor, WritesPayloadAndDataLenOnly) {
  const Bytes original = test::overlay_ip_packet(600);
  auto src = *OwnedPacket::new_(original);
  auto dst = *OwnedPacket::new_(Bytes(kBufferLen, 0xEE));
  ASSERT_TRUE(Lz4Compressor::compress(src, dst));
  EXPECT_EQ(bytes_of(dst.head()), Bytes(12, 0xEE));
  EXPECT_LT(dst.data_len(), original.size());

  auto out = *OwnedPacket::new_(Bytes(kBufferLen, 0xDD));
  ASSERT_TRUE(Lz4Compressor::decompress(dst, out));
  EXPECT_EQ(bytes_of(out.head()), Bytes(12, 0xDD));
  EXPECT_EQ(bytes_of(out.payload()), Bytes(original.begin() + 12, original.end()));
}

// A failed call must leave the target's data_len as it was, here 500 and 65536. The 988 random
// bytes can't fit in the 488 available, and an empty payload is no valid LZ4 block, since even a
// block for no data has one byte.
TEST(Lz4Compressor, Failures) {
  auto src = *OwnedPacket::new_(test::random_bytes(1000, 6));
  auto small = *OwnedPacket::new_(Bytes(500));
  auto c = Lz4Compressor::compress(src, small);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Lz4 compress output does not fit");
  EXPECT_EQ(small.data_len(), 500u);

  auto empty = *OwnedPacket::new_(Bytes(12));
  auto out = *OwnedPacket::new_(Bytes(kBufferLen));
  auto d = Lz4Compressor::decompress(empty, out);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("Lz4 decompress", 0), 0u);
  EXPECT_EQ(out.data_len(), kBufferLen);
}

}  // namespace
}  // namespace lyr::compression
