// Packet ciphers over NetPacket: key derivation, round trips, tampering, lengths and the order
// of checks, every buffer kind, copies and threads.

#include "cipher/cipher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cipher/sha256.hpp"
#include "cipher_cases.hpp"
#include "hex.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::cipher::test {
namespace {

// Runs the packet ciphers end to end and pins their keys, layouts, limits and error texts. The
// tests usually pick a configuration from the shared case table, build a cipher with make_cipher,
// encrypt a packet in place, decrypt it with a second instance built from the same data and
// compare the bytes in use. Keyed encryption sets the top bit of byte 0 and, except for XOR, adds
// a trailer, so a packet needs spare bytes behind its data. The helper here turns a missing raw
// key into an empty vector, so that keyless ciphers fit the same comparison.
Bytes key_of(const Cipher& c) {
  auto k = c.raw_key();
  return k ? Bytes(k->begin(), k->end()) : Bytes{};
}

TEST(CipherNewPassword, KeyDerivation) {
  const Bytes sha_1234567 =
      from_hex("8bb0cf6eb9b17d0f7d22b456f121257dc1254e1f01665370476383ea776df414");
  const Bytes sha_12345678 =
      from_hex("ef797c8118f02dfb649607dd5d3f8c7623048c9c063d532cc95c5ed7a898a64f");
  const Bytes sha_empty =
      from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes sha_pw = from_hex("30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4");
  struct Case {
    CipherModel model;
    std::optional<std::string> password;
    std::optional<std::string> token;
    const char* error;  // nullptr: built
    // Can differ from the requested model: without a password the result is the none cipher,
    // whatever was asked for.
    CipherModel built;
    Bytes key;  // empty: no raw key
    bool finger;
  } cases[] = {
      // 7 bytes: AES-128 from the first half of SHA-256; 8 bytes: AES-256 from all of it.
      {CipherModel::AesGcm, "1234567", std::nullopt, nullptr, CipherModel::AesGcm,
       Bytes(sha_1234567.begin(), sha_1234567.begin() + 16), false},
      {CipherModel::AesGcm, "12345678", "tok", nullptr, CipherModel::AesGcm, sha_12345678, true},
      // Present but empty: AES-128 keyed from SHA-256 of nothing.
      {CipherModel::AesGcm, "", std::nullopt, nullptr, CipherModel::AesGcm,
       Bytes(sha_empty.begin(), sha_empty.begin() + 16), false},
      {CipherModel::Chacha20Poly1305, "pw", "tok", nullptr, CipherModel::Chacha20Poly1305, sha_pw,
       true},
      {CipherModel::Chacha20, "pw", std::nullopt, nullptr, CipherModel::Chacha20, sha_pw, false},
      {CipherModel::Chacha20, "", std::nullopt, nullptr, CipherModel::Chacha20, sha_empty, false},
      {CipherModel::Xor, "abc", std::nullopt, nullptr, CipherModel::Xor,
       from_hex("761fe4453be16cad00564cf2753e11675d03875f23897f25a98145aba13f4a10"), false},
      {CipherModel::Xor,
       "abc",
       "tok",
       "'finger' and 'xor' cannot be used simultaneously",
       CipherModel::None,
       {},
       false},
      {CipherModel::Xor,
       "",
       std::nullopt,
       "xor needs a non-empty password",
       CipherModel::None,
       {},
       false},
      {CipherModel::None, "pw", "tok", nullptr, CipherModel::None, {}, false},
      // No password: the none cipher for every model, the finger token ignored.
      {CipherModel::AesGcm, std::nullopt, "tok", nullptr, CipherModel::None, {}, false},
      {CipherModel::Chacha20Poly1305,
       std::nullopt,
       std::nullopt,
       nullptr,
       CipherModel::None,
       {},
       false},
      {CipherModel::Chacha20, std::nullopt, "tok", nullptr, CipherModel::None, {}, false},
      {CipherModel::Xor, std::nullopt, "tok", nullptr, CipherModel::None, {}, false},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{:?} {}", c.model, c.password.value_or("<none>"));
    auto cipher = Cipher::new_password(c.model, c.password, c.token);
    if (c.error) {
      ASSERT_FALSE(cipher) << what;
      EXPECT_EQ(cipher.error().message(), c.error) << what;
      continue;
    }
    ASSERT_TRUE(cipher) << what;
    EXPECT_EQ(cipher->model(), c.built) << what;
    EXPECT_EQ(key_of(*cipher), c.key) << what;
    // key_of cannot tell a missing key from one of zero bytes, so presence is checked by itself.
    EXPECT_EQ(cipher->raw_key().has_value(), c.built != CipherModel::None) << what;
    EXPECT_EQ(cipher->has_finger(), c.finger) << what;
  }
}

TEST(CipherNewKey, Aes256GcmWithFingerOfToken) {
  const Cipher c = Cipher::new_key(kServerKey, "group-token");
  EXPECT_EQ(c.model(), CipherModel::AesGcm);
  EXPECT_EQ(key_of(c), Bytes(std::begin(kServerKey), std::end(kServerKey)));
  EXPECT_TRUE(c.has_finger());
  // Fatal, because std::get on the next line throws if another alternative is held.
  ASSERT_TRUE(std::holds_alternative<AesGcmCipher>(c.variant()));
  EXPECT_TRUE(std::get<AesGcmCipher>(c.variant()).is_aes256());
  EXPECT_FALSE(Cipher::none().raw_key());
}

TEST(Cipher, RoundTripEveryModelAndPayloadLength) {
  for (const auto& cc : cipher_cases()) {
    for (std::size_t len : {0u, 1u, 31u, 100u, 1400u}) {
      const std::string what = fmt::format("{} payload {}", cc.name, len);
      Cipher cipher = make_cipher(cc);
      OwnedPacket p = plain_packet(len);
      const Bytes plain = used(p);
      ASSERT_TRUE(cipher.encrypt_ipv4(p)) << what;
      // The data length covers header, payload and trailer: for aes128 with 31 payload bytes it is
      // 12 + 31 + 32 = 75.
      EXPECT_EQ(p.data_len(), 12 + len + cc.growth) << what;
      const bool keyed = cc.model != CipherModel::None;
      EXPECT_EQ(p.is_encrypt(), keyed) << what;
      // Only the flag of the header changes.
      EXPECT_TRUE(std::equal(plain.begin() + 1, plain.begin() + 12, p.buffer().begin() + 1));
      if (!keyed) {
        EXPECT_EQ(used(p), plain) << what;
      }
      // A key stream leaves a short payload unchanged by chance (1 in 256 per byte): only
      // payloads long enough for that to be negligible are checked.
      if (keyed && len >= 16) {
        EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), p.payload().begin())) << what;
      }

      // A second encryption differs (fresh random bytes) where the model draws any.
      OwnedPacket q = plain_packet(len);
      ASSERT_TRUE(cipher.encrypt_ipv4(q)) << what;
      if (cc.growth > 0) {
        EXPECT_NE(used(q), used(p)) << what;
      }

      // The receiver sees exactly the bytes sent; its cipher is a separate instance.
      Cipher receiver = make_cipher(cc);
      // One receiver opens both packets. The copies hold just the used bytes, so decryption has to
      // manage without spare room, and comparing from byte 0 also covers the cleared flag.
      for (auto* sent : {&p, &q}) {
        auto rx = *OwnedPacket::new_(used(*sent));
        ASSERT_TRUE(receiver.decrypt_ipv4(rx)) << what;
        EXPECT_EQ(used(rx), plain) << what;
        EXPECT_FALSE(rx.is_encrypt()) << what;
      }
    }
  }
}

// Outcomes of decrypting a tampered packet.
constexpr const char* kRestored = "<restored>";  // decrypts to the original payload
constexpr const char* kGarbled = "<garbled>";    // decrypts, to other bytes (no integrity)

// Flips one bit at a time in a sent packet and checks what the receiver makes of it. With 40
// payload bytes aes128 sends 12 + 40 + 32 = 84 bytes: the random word starts at 84 - 20 = 64 and
// the tag at 84 - 16 = 68. With a finger these two start at 52 and 56, and the finger takes the
// last 12 bytes.
TEST(Cipher, TamperedPacketsAreRejected) {
  enum Target { Body, Tag, Finger, Random, Header, RemainingTtl };
  // Positions count back from the end of the sent payload; 0 means the model has no such field.
  struct Case {
    const char* name;
    // Distance to the first byte of the field, which is the byte that gets flipped. Where it is 0
    // the matching text is null, so it never becomes an offset past the end.
    std::size_t tag_from_end;
    std::size_t random_from_end;
    const char* body;
    const char* tag;
    const char* finger;
    const char* random;
    const char* header;  // each nonce field: source, destination, protocol, transport, gateway,
                         // initial TTL
  } cases[] = {
      {"aes128", 16, 20, "解密失败:", "解密失败:", nullptr, "解密失败:", "解密失败:"},
      {"aes128_finger", 28, 32, "finger err", "finger err", "finger err", "finger err",
       "finger err"},
      {"aes256", 16, 20, "解密失败:", "解密失败:", nullptr, "解密失败:", "解密失败:"},
      {"aes256_finger", 28, 32, "finger err", "finger err", "finger err", "finger err",
       "finger err"},
      {"server", 28, 32, "finger err", "finger err", "finger err", "finger err", "finger err"},
      {"chacha20_poly1305", 20, 4, "rs CHACHA20_POLY1305 decrypt_ipv4 ",
       "rs CHACHA20_POLY1305 decrypt_ipv4 ", nullptr, "rs CHACHA20_POLY1305 decrypt_ipv4 ",
       "rs CHACHA20_POLY1305 decrypt_ipv4 "},
      // The finger covers E(P) and the tag, not the random word: the tag catches that one.
      {"chacha20_poly1305_finger", 32, 16, "rs CHACHA20_POLY1305 finger err",
       "rs CHACHA20_POLY1305 finger err", "rs CHACHA20_POLY1305 finger err",
       "rs CHACHA20_POLY1305 decrypt_ipv4 ", "rs CHACHA20_POLY1305 finger err"},
      // No tag: without a finger nothing is detected; the finger does not cover the random word.
      {"chacha20", 0, 4, kGarbled, nullptr, nullptr, kGarbled, kGarbled},
      {"chacha20_finger", 0, 16, "ChaCha20 finger err", nullptr, "ChaCha20 finger err", kGarbled,
       "ChaCha20 finger err"},
      {"xor", 0, 0, kGarbled, nullptr, nullptr, nullptr, kRestored},
      {"none", 0, 0, kGarbled, nullptr, nullptr, nullptr, kRestored},
  };
  // Header byte and bit flipped for each nonce field.
  const std::pair<std::size_t, std::uint8_t> header_flips[] = {{4, 0x01}, {11, 0x80}, {1, 0x01},
                                                               {2, 0x01}, {0, 0x40},  {3, 0x10}};
  constexpr std::size_t kLen = 40;

  for (const auto& c : cases) {
    const CipherCase& cc = cipher_case(c.name);
    Cipher sender = make_cipher(cc);
    Cipher receiver = make_cipher(cc);
    OwnedPacket original = plain_packet(kLen);
    const Bytes plain = used(original);
    ASSERT_TRUE(sender.encrypt_ipv4(original));
    const Bytes sent = used(original);
    const std::size_t end = sent.size();

    struct Flip {
      const char* target;
      std::size_t offset;
      std::uint8_t bit;
      const char* expected;
    };
    // Byte 3 holds two TTLs in its halves: flipping 0x02 turns 0x66 into 0x64, which changes the
    // remaining TTL alone and must not disturb decryption, as that half is not part of the nonce.
    // The 0x10 in header_flips hits the initial TTL in the upper half, which is.
    std::vector<Flip> flips = {{"body", 12, 0x04, c.body}, {"remaining ttl", 3, 0x02, kRestored}};
    if (c.tag) flips.push_back({"tag", end - c.tag_from_end, 0x01, c.tag});
    if (c.finger) flips.push_back({"finger", end - 1, 0x01, c.finger});
    if (c.random) flips.push_back({"random", end - c.random_from_end, 0x01, c.random});
    // Byte 0 is 0xC2 after keyed encryption, so the 0x40 flip gives 0x82: the gateway bit changes
    // while the encrypted flag stays set, and the packet is not refused as a plain one.
    for (const auto& [offset, bit] : header_flips)
      flips.push_back({"header", offset, bit, c.header});

    // All flips share one receiver, so a refused packet must leave it usable: the remaining TTL
    // flip comes right after the body flip and still has to decrypt.
    for (const auto& f : flips) {
      const std::string what = fmt::format("{} {} byte {}", c.name, f.target, f.offset);
      Bytes bytes = sent;
      bytes[f.offset] ^= f.bit;
      auto rx = *OwnedPacket::new_(bytes);
      auto st = receiver.decrypt_ipv4(rx);
      // Compares pointers, not text, so the table has to name kRestored and kGarbled themselves;
      // an equal literal might have another address.
      if (f.expected == kRestored || f.expected == kGarbled) {
        ASSERT_TRUE(st) << what << ": " << st.error().message();
        // Looks at the payload alone, since the header may still hold the flipped bit. The
        // four-iterator form also catches a payload of the wrong length.
        const bool same =
            std::equal(plain.begin() + 12, plain.end(), rx.payload().begin(), rx.payload().end());
        EXPECT_EQ(same, f.expected == kRestored) << what;
      } else {
        ASSERT_FALSE(st) << what;
        EXPECT_EQ(st.error().message().rfind(f.expected, 0), 0u)
            << what << ": " << st.error().message();
        EXPECT_EQ(rx.data_len(), bytes.size()) << what;
      }
    }
  }
}

TEST(Cipher, FingerIsCheckedBeforeAnyDecryption) {
  // A bad finger fails with the finger error even when the rest is garbage too.
  for (const char* name : {"aes256_finger", "chacha20_poly1305_finger", "chacha20_finger"}) {
    Cipher c = make_cipher(cipher_case(name));
    OwnedPacket p = plain_packet(50);
    ASSERT_TRUE(c.encrypt_ipv4(p));
    Bytes bytes = used(p);
    for (std::size_t i = 12; i < bytes.size(); ++i) bytes[i] ^= 0x5A;
    const Bytes before = bytes;
    auto rx = *OwnedPacket::new_(bytes);
    auto st = c.decrypt_ipv4(rx);
    ASSERT_FALSE(st) << name;
    // A search, not a prefix match, because the models put different words before the shared part:
    // nothing for AES, "ChaCha20 " for ChaCha20.
    EXPECT_NE(st.error().message().find("finger err"), std::string::npos) << name;
    EXPECT_EQ(used(rx), before) << name << ": payload touched before the finger check";
  }
}

// Pins which check answers for a packet that is flagged as encrypted but too short, too long or
// not authentic. For chacha20_poly1305, 15 bytes fail the minimum and log a line, 16 and 19 pass
// it but cannot hold the 20-byte trailer, and 20 get as far as authentication and fail there.
// 65496 is one more than the largest sealed payload accepted in EncryptRoomAndLengthLimits.
TEST(Cipher, DecryptLengthChecksInOrder) {
  struct Case {
    const char* cipher;
    std::size_t payload;  // received payload length, encrypted flag set
    const char* error;
    const char* log;  // expected error log line, if any
  } cases[] = {
      {"aes256", 31, "data err", "error lyr::cipher::aes_gcm::aes_gcm_cipher: 数据异常,长度小于32"},
      {"aes128_finger", 0, "data err",
       "error lyr::cipher::aes_gcm::aes_gcm_cipher: 数据异常,长度小于32"},
      {"aes256", 65496, "SecretBody length overflow", nullptr},
      {"aes256", 32, "解密失败:", nullptr},
      {"chacha20_poly1305", 15, "data err",
       "error lyr::cipher::chacha20_poly1305::rs_chacha20_poly1305: 数据异常,长度小于16"},
      {"chacha20_poly1305", 16, "AEADSecretBody length overflow 16", nullptr},
      {"chacha20_poly1305", 19, "AEADSecretBody length overflow 19", nullptr},
      {"chacha20_poly1305", 20, "rs CHACHA20_POLY1305 decrypt_ipv4 ", nullptr},
      {"chacha20_poly1305_finger", 31, "AEADSecretBody length overflow 31", nullptr},
      {"chacha20_poly1305_finger", 65496, "AEADSecretBody length overflow 65496", nullptr},
      {"chacha20", 3, "IVSecretBody length overflow 3", nullptr},
      {"chacha20_finger", 15, "IVSecretBody length overflow 15", nullptr},
      {"chacha20_finger", 65496, "IVSecretBody length overflow 65496", nullptr},
  };
  for (const auto& c : cases) {
    lyr::test::LogCapture logs;
    Cipher cipher = make_cipher(cipher_case(c.cipher));
    Bytes bytes = packet_bytes(c.payload, 0);
    // Sets the encrypted flag by hand, 0x42 to 0xC2, so that the refusal of plain packets seen in
    // EncryptedFlagChecks does not come into play.
    bytes[0] |= 0x80;
    auto p = *OwnedPacket::new_(bytes);
    auto st = cipher.decrypt_ipv4(p);
    const std::string what = fmt::format("{} payload {}", c.cipher, c.payload);
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << what << ": " << st.error().message();
    const auto lines = logs.lines();
    if (c.log) {
      ASSERT_EQ(lines.size(), 1u) << what;
      EXPECT_EQ(lines[0], c.log) << what;
    } else {
      EXPECT_TRUE(lines.empty()) << what;
    }
  }
}

TEST(Cipher, EncryptedFlagChecks) {
  // Keyed ciphers refuse a packet that says it is plain; the none cipher one that says it is not.
  for (const auto& cc : cipher_cases()) {
    Cipher cipher = make_cipher(cc);
    const bool keyed = cc.model != CipherModel::None;
    // Forty payload bytes exceed the largest trailer, 32, so the refusal is owed to the flag and
    // not to a short payload.
    OwnedPacket p = plain_packet(40, 0);
    if (!keyed) p.set_encrypt_flag(true);
    const Bytes before = used(p);
    auto st = cipher.decrypt_ipv4(p);
    ASSERT_FALSE(st) << cc.name;
    EXPECT_EQ(st.error().message(), keyed ? "not encrypt" : "not key") << cc.name;
    EXPECT_EQ(used(p), before) << cc.name;
  }
  // The none cipher passes a plain packet through untouched.
  Cipher none = Cipher::none();
  OwnedPacket p = plain_packet(40, 0);
  const Bytes before = used(p);
  ASSERT_TRUE(none.decrypt_ipv4(p));
  EXPECT_EQ(used(p), before);
}

// Spare room is tried one byte short and exactly sufficient, and sealed payloads at and just past
// 65495 bytes: 65463 + 32 for aes128, 65475 + 20 for chacha20_poly1305 and 65479 + 16 for
// chacha20_finger all fit, and one payload byte more is refused.
TEST(Cipher, EncryptRoomAndLengthLimits) {
  struct Case {
    const char* cipher;
    std::size_t payload;
    std::size_t spare;
    const char* error;  // nullptr: encrypts
  } cases[] = {
      {"aes256", 10, 31, "too short"},
      {"aes256_finger", 10, 32, nullptr},
      {"aes128", 65463, 32, nullptr},
      {"aes128", 65464, 32, "SecretBody length overflow"},
      {"chacha20_poly1305", 10, 19, "data_len invalid"},
      {"chacha20_poly1305", 10, 20, nullptr},
      {"chacha20_poly1305_finger", 10, 31, "data_len invalid"},
      {"chacha20_poly1305", 65475, 20, nullptr},
      {"chacha20_poly1305", 65476, 20, "AEADSecretBody length overflow 65496"},
      {"chacha20", 10, 3, "data_len invalid"},
      {"chacha20_finger", 65479, 16, nullptr},
      {"chacha20_finger", 65480, 16, "IVSecretBody length overflow 65496"},
      // XOR and none need no room.
      {"xor", 10, 0, nullptr},
      {"none", 10, 0, nullptr},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} payload {} spare {}", c.cipher, c.payload, c.spare);
    Cipher cipher = make_cipher(cipher_case(c.cipher));
    OwnedPacket p = plain_packet(c.payload, c.spare);
    // Copied from the raw buffer, spare bytes included, so the three-iterator std::equal below has
    // enough bytes to read.
    const Bytes before(p.raw_buffer().begin(), p.raw_buffer().end());
    auto st = cipher.encrypt_ipv4(p);
    if (!c.error) {
      ASSERT_TRUE(st) << what << ": " << st.error().message();
      Cipher receiver = make_cipher(cipher_case(c.cipher));
      ASSERT_TRUE(receiver.decrypt_ipv4(p)) << what;
      EXPECT_TRUE(std::equal(p.buffer().begin(), p.buffer().end(), before.begin())) << what;
      continue;
    }
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().message(), c.error) << what;
    // After a refusal the caller still holds a plain packet: the length has not grown and the flag
    // is not set.
    EXPECT_EQ(p.data_len(), 12 + c.payload) << what;
    EXPECT_FALSE(p.is_encrypt()) << what;
  }
}

// Encrypts with one buffer kind; the receiver takes the bytes as a growable vector.
template <class B>
void round_trip_in(B buffer, std::size_t payload_len, const CipherCase& cc) {
  const std::string what = fmt::format("{} {} bytes payload {}", cc.name,
                                       std::span<const std::uint8_t>(buffer).size(), payload_len);
  const Bytes source = packet_bytes(payload_len, 0);
  std::copy(source.begin(), source.end(), std::span<std::uint8_t>(buffer).begin());
  auto p = *NetPacket<B>::new_(std::move(buffer));
  // new_ was given the whole buffer, so the data length is cut back to header and payload; the
  // rest becomes room for the trailer.
  ASSERT_TRUE(p.set_data_len(source.size()));
  Cipher cipher = make_cipher(cc);
  ASSERT_TRUE(cipher.encrypt_ipv4(p)) << what;
  EXPECT_EQ(p.data_len(), source.size() + cc.growth) << what;

  auto rx = *OwnedPacket::new_(Bytes(p.buffer().begin(), p.buffer().end()));
  ASSERT_TRUE(make_cipher(cc).decrypt_ipv4(rx)) << what;
  EXPECT_EQ(used(rx), source) << what;

  // And back in place in the same buffer kind.
  auto in_place = *NetPacket<B>::new_(std::move(p).into_storage());
  ASSERT_TRUE(in_place.set_data_len(source.size() + cc.growth));
  ASSERT_TRUE(make_cipher(cc).decrypt_ipv4(in_place)) << what;
  EXPECT_TRUE(
      std::equal(source.begin(), source.end(), in_place.buffer().begin(), in_place.buffer().end()))
      << what;
}

TEST(Cipher, EveryBufferKind) {
  for (const auto& cc : cipher_cases()) {
    // The fixed send buffers: header only, heartbeat, address reply, each with 60 spare bytes.
    round_trip_in(std::array<std::uint8_t, 72>{}, 0, cc);
    // Sizes are 12 + payload + 60, here 12 + 4 + 60 = 76; the 60 spare bytes cover the largest
    // growth, 32.
    round_trip_in(std::array<std::uint8_t, 76>{}, 4, cc);
    round_trip_in(std::array<std::uint8_t, 78>{}, 6, cc);
    round_trip_in(Bytes(12 + 1400 + 60), 1400, cc);
    auto big = std::make_unique<std::array<std::uint8_t, 65536>>();
    round_trip_in(*big, 2000, cc);
    // The span does not own its bytes, so this vector has to outlive the call.
    Bytes slice_storage(12 + 300 + 60);
    round_trip_in(std::span<std::uint8_t>(slice_storage), 300, cc);
  }
}

TEST(Cipher, CopiesAreDeepAndOutliveTheOriginal) {
  for (const auto& cc : cipher_cases()) {
    auto original = std::make_unique<Cipher>(make_cipher(cc));
    Cipher copy = *original;
    Cipher assigned = Cipher::none();
    assigned = *original;
    OwnedPacket p = plain_packet(64);
    const Bytes plain = used(p);
    ASSERT_TRUE(original->encrypt_ipv4(p)) << cc.name;
    // From here on a copy that leaned on the original's state would be using freed memory.
    original.reset();
    ASSERT_TRUE(copy.decrypt_ipv4(p)) << cc.name;
    EXPECT_EQ(used(p), plain) << cc.name;
    // Decryption shrank the data back to header and payload, so the 60 spare bytes are free again
    // and the same packet can be sealed a second time.
    ASSERT_TRUE(assigned.encrypt_ipv4(p)) << cc.name;
    ASSERT_TRUE(copy.decrypt_ipv4(p)) << cc.name;
    EXPECT_EQ(used(p), plain) << cc.name;
  }
}

// Four threads run 300 round trips each, with payloads of 0 to 299 bytes. Threads 0 and 2 use
// ChaCha20-Poly1305 with a finger, 1 and 3 the server's AES-256.
TEST(Cipher, OneCopyPerThread) {
  const Cipher shared = make_cipher(cipher_case("chacha20_poly1305_finger"));
  const Cipher server = make_cipher(cipher_case("server"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The copy is made inside the thread, so two threads may read the same const source at once;
      // encrypting and decrypting then work on the thread's own instance.
      Cipher mine = (t % 2 == 0) ? shared : server;
      for (int i = 0; i < 300; ++i) {
        OwnedPacket p = plain_packet(static_cast<std::size_t>(i));
        const Bytes plain = used(p);
        if (!mine.encrypt_ipv4(p) || !mine.decrypt_ipv4(p) || used(p) != plain) ++failures;
      }
    });
  }
  // The threads hold references to the ciphers and the counter, so they must end before these go
  // out of scope and before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lyr::cipher::test
