// Known answers for the primitives as the packet ciphers call them (the same wrappers), from
// RFC 8439 and the GCM specification's test cases; simple_hash, the finger and the model texts.

#include <gtest/gtest.h>

#include <string>

#include "cipher/cipher_model.hpp"
#include "cipher/evp_cipher.hpp"
#include "cipher/finger.hpp"
#include "cipher/simple_hash.hpp"
#include "hex.hpp"

namespace lyr::cipher {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::from_hex;
using test::to_hex;

// Checks the low-level wrappers by themselves against known answers, before the packet layout
// comes into it. The helpers turn hex text and counting patterns into keys, nonces and data for
// tables of cases. In the two vector tables a case builds one cipher object and uses it for
// several calls that work in place, so state left over from an earlier call would spoil a later
// answer. The remaining tests cover copying, the hash, the finger with its random word, and the
// texts and numbers of the model enum.
Nonce nonce_of(std::string_view h) {
  Nonce n{};
  const Bytes b = from_hex(h);
  // Nothing limits the copy, so the text must not decode to more bytes than a Nonce holds; the
  // callers pass 24 digits, which is 12 bytes. Shorter text would leave the tail zero.
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

// Values count up and wrap at 256; range_bytes(0x80, 32) gives 0x80 to 0x9f.
Bytes range_bytes(int from, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<std::uint8_t>(from + i));
  return b;
}

// 114 bytes, which is 64 + 50, so the ChaCha20 vectors that use it end inside a block.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

TEST(Chacha20Stream, Rfc8439Vectors) {
  struct Case {
    const char* what;
    Bytes key;
    const char* nonce;
    std::uint32_t counter;
    Bytes plain;
    const char* expected;
  } cases[] = {
      // A.1 test vector #1: the block function with counter 0, as the packet cipher uses it.
      {"A.1 #1", Bytes(32, 0), "000000000000000000000000", 0, Bytes(64, 0),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      // 2.3.2: block function, counter 1 (the counter's place in OpenSSL's IV).
      {"2.3.2", range_bytes(0, 32), "000000090000004a00000000", 1, Bytes(64, 0),
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      // 2.4.2: encryption over two blocks and a partial one.
      {"2.4.2", range_bytes(0, 32), "000000000000004a00000000", 1,
       Bytes(kSunscreen.begin(), kSunscreen.end()),
       "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
       "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
       "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
       "5af90bbf74a35be6b40b8eedf2785e42874d"},
  };
  for (const auto& c : cases) {
    // A span of fixed extent does not check the size it is given, so a key in the table has to be
    // 32 bytes long.
    Chacha20Stream stream(std::span<const std::uint8_t, 32>(c.key.data(), 32));
    // Twice through the same object: the context is re-used, never re-keyed.
    for (int round = 0; round < 2; ++round) {
      Bytes data = c.plain;
      // Encrypts in place, which is why the plaintext is copied afresh for each round. Where the
      // plaintext is all zero, the result is the bare key stream.
      ASSERT_TRUE(stream.apply(nonce_of(c.nonce), data, c.counter)) << c.what;
      EXPECT_EQ(to_hex(data), c.expected) << c.what;
    }
  }
}

TEST(Aead, Rfc8439AndGcmVectors) {
  const Bytes gcm_k = from_hex("feffe9928665731c6d6a8f9467308308");
  const Bytes gcm_p = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  // 60 bytes are three AES blocks and 12 bytes over, so these vectors cover a partial last block
  // together with additional data.
  const Bytes gcm_p60(gcm_p.begin(), gcm_p.begin() + 60);
  const Bytes gcm_aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The 16-byte key twice over, 32 bytes in all, which makes it an AES-256 key.
  Bytes gcm_k256 = gcm_k;
  gcm_k256.insert(gcm_k256.end(), gcm_k.begin(), gcm_k.end());
  struct Case {
    const char* what;
    AeadAlgorithm algorithm;
    Bytes key;
    const char* nonce;
    Bytes plain;
    Bytes aad;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {"GCM 1",
       AeadAlgorithm::Aes128Gcm,
       Bytes(16, 0),
       "000000000000000000000000",
       {},
       {},
       "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"GCM 2",
       AeadAlgorithm::Aes128Gcm,
       Bytes(16, 0),
       "000000000000000000000000",
       Bytes(16, 0),
       {},
       "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"GCM 3",
       AeadAlgorithm::Aes128Gcm,
       gcm_k,
       "cafebabefacedbaddecaf888",
       gcm_p,
       {},
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"GCM 4", AeadAlgorithm::Aes128Gcm, gcm_k, "cafebabefacedbaddecaf888", gcm_p60, gcm_aad,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"GCM 13",
       AeadAlgorithm::Aes256Gcm,
       Bytes(32, 0),
       "000000000000000000000000",
       {},
       {},
       "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"GCM 14",
       AeadAlgorithm::Aes256Gcm,
       Bytes(32, 0),
       "000000000000000000000000",
       Bytes(16, 0),
       {},
       "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"GCM 15",
       AeadAlgorithm::Aes256Gcm,
       gcm_k256,
       "cafebabefacedbaddecaf888",
       gcm_p,
       {},
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"GCM 16", AeadAlgorithm::Aes256Gcm, gcm_k256, "cafebabefacedbaddecaf888", gcm_p60, gcm_aad,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      {"RFC 8439 2.8.2", AeadAlgorithm::Chacha20Poly1305, range_bytes(0x80, 32),
       "070000004041424344454647", Bytes(kSunscreen.begin(), kSunscreen.end()),
       from_hex("50515253c0c1c2c3c4c5c6c7"),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
       "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
       "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
       "3ff4def08e4b7a9de576d26586cec64b6116",
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const auto& c : cases) {
    Aead aead(c.algorithm, c.key);
    const Nonce nonce = nonce_of(c.nonce);
    // Seal, open, seal again on one object: the direction switches per call on one context.
    for (int round = 0; round < 2; ++round) {
      Bytes data = c.plain;
      Aead::Tag tag{};
      ASSERT_TRUE(aead.seal(nonce, data, tag, c.aad)) << c.what;
      EXPECT_EQ(to_hex(data), c.cipher) << c.what;
      EXPECT_EQ(to_hex(tag), c.tag) << c.what;
      // Uses the tag that seal just wrote and turns data back into plaintext in place. The
      // additional data must be the same on both sides, or the tag does not match.
      ASSERT_TRUE(aead.open(nonce, data, tag, c.aad)) << c.what;
      EXPECT_EQ(data, c.plain) << c.what;
    }
    // A flipped tag bit, ciphertext bit or nonce bit is refused.
    Bytes data = from_hex(c.cipher);
    Aead::Tag tag{};
    // The decoded tag is a temporary that lives to the end of this statement, long enough for the
    // copy.
    std::copy_n(from_hex(c.tag).begin(), 16, tag.begin());
    Aead::Tag bad_tag = tag;
    bad_tag[15] ^= 1;
    // open works in place, so each attempt below starts from a new copy of the ciphertext and a
    // refusal is owed to the one flipped bit.
    Bytes copy = data;
    auto st = aead.open(nonce, copy, bad_tag, c.aad);
    ASSERT_FALSE(st) << c.what;
    EXPECT_FALSE(st.error().message().empty());
    // GCM 1 and GCM 13 have no ciphertext, so there is no byte to flip.
    if (!data.empty()) {
      copy = data;
      copy[0] ^= 0x80;
      EXPECT_FALSE(aead.open(nonce, copy, tag, c.aad)) << c.what;
    }
    Nonce bad_nonce = nonce;
    bad_nonce[11] ^= 1;
    copy = data;
    EXPECT_FALSE(aead.open(bad_nonce, copy, tag, c.aad)) << c.what;
  }
}

TEST(Aead, CopiesKeyTheirOwnContext) {
  const Bytes key(32, 7);
  const Nonce nonce{};
  Bytes sealed(40, 1);
  Aead::Tag tag{};
  auto original = std::make_unique<Aead>(AeadAlgorithm::Aes256Gcm, key);
  Aead copy = *original;
  ASSERT_TRUE(original->seal(nonce, sealed, tag));
  original.reset();  // the copy must not lean on the original's context
  ASSERT_TRUE(copy.open(nonce, sealed, tag));
  EXPECT_EQ(sealed, Bytes(40, 1));
  // Starts with another algorithm, so the assignment has to replace both the algorithm and the
  // keyed context. The 32-byte key fits either one.
  Aead assigned(AeadAlgorithm::Chacha20Poly1305, key);
  assigned = copy;
  EXPECT_EQ(assigned.algorithm(), AeadAlgorithm::Aes256Gcm);
  // sealed holds plaintext again after the open above, so this is a new seal by the assigned
  // object, opened by the one it was copied from.
  ASSERT_TRUE(assigned.seal(nonce, sealed, tag));
  ASSERT_TRUE(copy.open(nonce, sealed, tag));
}

TEST(SimpleHash, PublishedExampleAndFolding) {
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(simple_hash(Bytes(abc.begin(), abc.end()))),
            "761fe4453be16cad00564cf2753e11675d03875f23897f25a98145aba13f4a10");
  // Past 32 bytes every input byte still reaches the output (folded into out[i mod 32]).
  Bytes long_input = range_bytes(1, 70);
  const auto base = simple_hash(long_input);
  // 70 bytes make two full runs of 32 and 6 more, so the loop changes input bytes that fall into
  // the first, second and third pass over the output.
  for (std::size_t i = 0; i < long_input.size(); ++i) {
    Bytes changed = long_input;
    changed[i] ^= 0x01;
    EXPECT_NE(simple_hash(changed), base) << "byte " << i;
  }
}

// The expected tag is the last 12 of the 32 digest bytes, computed independently with the Python
// line below. The token enters as its own SHA-256, after the nonce and the covered bytes, so the
// order of the three parts matters.
TEST(Finger, TagIsTheTailOfSha256OverNonceCoveredAndKey) {
  const std::string token = "group-token";
  auto finger = Finger::new_(Bytes(token.begin(), token.end()));
  const Nonce nonce = nonce_of("0102030405060708090a0b0c");
  const std::string covered = "covered bytes";
  const Bytes cov(covered.begin(), covered.end());
  // hashlib.sha256(nonce + covered + sha256(token)).digest()[20:]
  const auto tag = finger.calculate_finger(nonce, cov);
  EXPECT_EQ(to_hex(tag), "ca999a9f0df709c2cbd52506");
  EXPECT_TRUE(finger.check(nonce, cov, tag));
  auto bad = tag;
  bad[0] ^= 1;
  EXPECT_FALSE(finger.check(nonce, cov, bad));
}

TEST(Finger, RandomWordIsMixedIntoNonceTail) {
  const Nonce before = nonce_of("0102030405060708090a0b0c");
  Nonce n = before;
  // Changes n in place and returns the 4 random bytes that were mixed in. Since the mixing is XOR,
  // anyone who has the original nonce and the word can work out the changed nonce.
  const auto word = Finger::gen_random_nonce(n);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(n[i], before[i]);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(n[8 + k], before[8 + k] ^ word[k]);
  // Starts from the same nonce as before, so a different word can come from the random source
  // alone.
  Nonce again = before;
  EXPECT_NE(Finger::gen_random_nonce(again), word);  // 2^-32 chance of a false alarm
}

TEST(CipherModel, DisplayAndDebugTexts) {
  struct Case {
    CipherModel model;
    int value;
    const char* display;
    const char* debug;
  } cases[] = {
      {CipherModel::AesGcm, 0, "aes_gcm", "AesGcm"},
      {CipherModel::Chacha20Poly1305, 1, "chacha20_poly1305", "Chacha20Poly1305"},
      {CipherModel::Chacha20, 2, "chacha20", "Chacha20"},
      {CipherModel::Xor, 3, "xor", "Xor"},
      {CipherModel::None, 4, "none", "None"},
  };
  // The numbers 0 to 4 are pinned along with the texts, so reordering the enumerators fails here.
  // "{}" gives the lowercase name, "{:?}" the enumerator's own spelling.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.model), c.value);
    EXPECT_EQ(fmt::format("{}", c.model), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.model), c.debug);
  }
  EXPECT_EQ(sizeof(CipherModel), 1u);
}

}  // namespace
}  // namespace lyr::cipher
