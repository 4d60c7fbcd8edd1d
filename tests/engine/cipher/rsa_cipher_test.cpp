// RsaCipher against the openssl command line: a key generated per test run, our sealed packets
// opened with `openssl pkeyutl -decrypt`, the fingerprint computed by `openssl dgst`, the check
// value by Python's hashlib.

#include "cipher/rsa_cipher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hex.hpp"
#include "tests/support/program_runner.hpp"

namespace lyr::cipher {
namespace {

using Bytes = std::vector<std::uint8_t>;
using lyr::test::read_text;
using lyr::test::run_tool;
using lyr::test::TempDir;
using lyr::test::write_file;
using test::from_hex;
using test::to_hex;

// The path is also pasted into a shell command in SetUpTestSuite, so it must hold no spaces or
// shell characters.
const std::string kOpenssl = "/usr/bin/openssl";

Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
// Covers only the bytes that data_len counts, not the spare room behind them.
Bytes used_bytes(const OwnedPacket& p) {
  return Bytes(p.buffer().begin(), p.buffer().end());
}

// Every test here works with one key pair, because generating an RSA key is slow. The tests only
// read the key files, so they can run in any order.
class RsaCipherTest : public ::testing::Test {
 protected:
  // Order matters: the private key comes first, and both public forms are derived from it. pub.der
  // is the key wrapped in an SPKI with its algorithm identifier, while pkcs1.der is the bare key
  // that goes inside such a wrapper.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string priv = dir_->file("key.pem");
    ASSERT_EQ(run_tool({kOpenssl, "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-quiet", "-out", priv})
                  .exit_code,
              0);
    ASSERT_EQ(run_tool({kOpenssl, "pkey", "-in", priv, "-pubout", "-outform", "DER", "-out",
                        dir_->file("pub.der")})
                  .exit_code,
              0);
    ASSERT_EQ(run_tool({kOpenssl, "rsa", "-in", priv, "-RSAPublicKey_out", "-outform", "DER",
                        "-out", dir_->file("pkcs1.der")})
                  .exit_code,
              0);
    const auto finger =
        run_tool({"/bin/sh", "-c",
                  kOpenssl + " pkey -pubin -inform DER -outform DER -in " + dir_->file("pub.der") +
                      " | " + kOpenssl + " dgst -sha256 -binary | /usr/bin/base64"});
    ASSERT_EQ(finger.exit_code, 0);
    // A SHA-256 digest is 32 bytes, so its base64 form is 44 characters and fits on one output
    // line. Cutting at the newline leaves exactly the text that finger() is compared with.
    finger_ = new std::string(finger.out.substr(0, finger.out.find('\n')));
  }
  // Deleting a null pointer does nothing, so this also works when a failed ASSERT ended the setup
  // before finger_ was set.
  static void TearDownTestSuite() {
    delete dir_;
    delete finger_;
  }

  static Bytes public_der() { return bytes_of(read_text(dir_->file("pub.der"))); }
  static RsaCipher cipher() { return *RsaCipher::new_(public_der()); }

  // Opens a sealed payload with the private key.
  static std::string openssl_decrypt(std::span<const std::uint8_t> sealed) {
    const std::string in = dir_->file("sealed.bin");
    write_file(in, std::string(sealed.begin(), sealed.end()));
    const auto r = run_tool({kOpenssl, "pkeyutl", "-decrypt", "-inkey", dir_->file("key.pem"),
                             "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", in});
    // The function returns a value, so the fatal ASSERT macros can't be used here. A failed run is
    // recorded and the caller goes on with whatever output there was.
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* finger_ = nullptr;
};

// A handshake-like packet: header, payload, and `spare` bytes of room behind it.
OwnedPacket packet(std::size_t payload_len, std::size_t spare = RsaCipher::kSpareNeeded) {
  const std::uint8_t header[12] = {0x42, 1, 7, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1};
  Bytes b(header, header + 12);
  for (std::size_t i = 0; i < payload_len; ++i) b.push_back(static_cast<std::uint8_t>(i + 3));
  // The spare bytes are first part of the buffer, then set_data_len takes them out of the used
  // length again. That leaves room for encrypt to grow the packet in place: with a payload of 10
  // and a spare of 32, the buffer is 54 bytes and data_len is 22.
  b.resize(b.size() + spare);
  auto p = *OwnedPacket::new_(std::move(b));
  EXPECT_TRUE(p.set_data_len(12 + payload_len));
  return p;
}

// The digest comes from openssl's own DER output, so a match shows that both sides encode the key
// alike. A key_len of 256 bytes follows from the 2048-bit modulus.
TEST_F(RsaCipherTest, FingerprintMatchesOpensslDigestOfTheKey) {
  const RsaCipher c = cipher();
  EXPECT_EQ(c.finger(), *finger_);
  EXPECT_EQ(c.finger().size(), 44u);
  EXPECT_EQ(c.key_len(), 256u);
  EXPECT_EQ(Bytes(c.public_key_der().begin(), c.public_key_der().end()), public_der());
}

TEST_F(RsaCipherTest, FingerprintIsOverOurOwnEncoding) {
  // The same key with the AlgorithmIdentifier's NULL parameters left out: accepted, and the
  // fingerprint is the one of the canonical encoding, not of the bytes received.
  const Bytes pkcs1 = bytes_of(read_text(dir_->file("pkcs1.der")));
  // tag, two-byte long-form length, content
  auto tlv = [](std::uint8_t tag, std::initializer_list<const Bytes*> parts) {
    std::size_t n = 0;
    for (const Bytes* part : parts) n += part->size();
    // 0x82 announces a length held in the next two bytes, high byte first. This fixed form is
    // valid DER only for contents of 256 bytes or more, which holds here because the modulus alone
    // takes 256 bytes. A content of 271 bytes is written as 0x01 0x0F.
    Bytes out = {tag, 0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
  };
  const Bytes alg = {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  // A BIT STRING starts with a count of unused bits in its last byte. The key is whole bytes, so
  // the count is 0.
  const Bytes unused_bits = {0x00};
  const Bytes bits = tlv(0x03, {&unused_bits, &pkcs1});
  const Bytes spki = tlv(0x30, {&alg, &bits});
  // Guards the test itself: if both encodings were equal, the checks below would prove nothing
  // about re-encoding.
  ASSERT_NE(spki, public_der());

  auto c = RsaCipher::new_(spki);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->finger(), *finger_);
  EXPECT_EQ(Bytes(c->public_key_der().begin(), c->public_key_der().end()), public_der());
}

TEST_F(RsaCipherTest, RefusesWhatIsNotExactlyOneRsaSpki) {
  TempDir ec;
  ASSERT_EQ(run_tool({kOpenssl, "genpkey", "-algorithm", "EC", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-out", ec.file("ec.pem")})
                .exit_code,
            0);
  ASSERT_EQ(run_tool({kOpenssl, "pkey", "-in", ec.file("ec.pem"), "-pubout", "-outform", "DER",
                      "-out", ec.file("ec.der")})
                .exit_code,
            0);
  // The outer DER length still describes the original key, so one variant has a byte left over and
  // the other ends a byte early.
  Bytes trailing = public_der();
  trailing.push_back(0x00);
  Bytes truncated = public_der();
  truncated.pop_back();
  struct Case {
    const char* what;
    Bytes der;
    const char* cause;  // nullptr: any underlying text
  } cases[] = {
      {"trailing byte", trailing, "1 bytes after the key"},
      {"bare PKCS#1", bytes_of(read_text(dir_->file("pkcs1.der"))), nullptr},
      {"truncated", truncated, nullptr},
      {"empty", {}, nullptr},
      {"EC key", bytes_of(read_text(ec.file("ec.der"))), "not an RSA key"},
  };
  for (const auto& c : cases) {
    auto r = RsaCipher::new_(c.der);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "failed to decode the public key") << c.what;
    // A find from position 0 that returns 0 is a prefix test. message() gives only the outermost
    // text, while to_string() appends the cause after a colon.
    EXPECT_EQ(r.error().to_string().rfind("failed to decode the public key: ", 0), 0u) << c.what;
    if (c.cause) {
      EXPECT_EQ(r.error().root_cause(), c.cause) << c.what;
    }
  }
}

TEST_F(RsaCipherTest, OpensslOpensTheSealedPacket) {
  const RsaCipher c = cipher();
  nlohmann::json checks = nlohmann::json::array();
  std::vector<Bytes> payloads;
  // The lengths run from an empty payload to the largest that fits. PKCS#1 v1.5 padding takes at
  // least 11 of the 256 bytes, which leaves 245, and 213 + 32 = 245.
  for (std::size_t len : {0u, 1u, 100u, 213u}) {
    OwnedPacket p = packet(len);
    // Header and payload must be copied before encrypt, which uses the packet as its working
    // space.
    const Bytes header(p.head().begin(), p.head().end());
    const Bytes payload(p.payload().begin(), p.payload().end());
    auto sealed = c.encrypt(p);
    ASSERT_TRUE(sealed) << len << ": " << sealed.error().message();
    EXPECT_EQ(p.data_len(), 12 + len + 32) << "the input is scratch: data_len grew";
    EXPECT_EQ(sealed->data_len(), 12u + 256u) << len;
    EXPECT_EQ(Bytes(sealed->head().begin(), sealed->head().end()), header) << len;
    EXPECT_FALSE(sealed->is_encrypt());

    const std::string plain = openssl_decrypt(sealed->payload());
    ASSERT_EQ(plain.size(), len + 32) << len;
    // The whole sealed packet goes along, not just its payload, because the check value depends on
    // the nonce taken from the header. Entry i here belongs to payloads[i].
    checks.push_back({{"packet", to_hex(sealed->buffer())}, {"plain", to_hex(bytes_of(plain))}});
    payloads.push_back(payload);
  }
  // Python recomputes the check: second half of SHA-256(P || random 16 || nonce from header).
  const auto r =
      run_tool({"/usr/bin/python3", LYR_SOURCE_DIR "/tests/engine/cipher/packet_oracle.py"},
               nlohmann::json{{"op", "rsa_check"}, {"cases", checks}}.dump());
  ASSERT_EQ(r.exit_code, 0);
  const auto answers = nlohmann::json::parse(r.out);
  ASSERT_EQ(answers.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(answers[i]["payload"].get<std::string>(), to_hex(payloads[i])) << i;
    EXPECT_TRUE(answers[i]["ok"].get<bool>()) << i;
  }
}

// Both inputs are byte for byte the same, so a difference can only come from randomness used while
// sealing.
TEST_F(RsaCipherTest, SealsDifferEachTime) {
  const RsaCipher c = cipher();
  OwnedPacket a = packet(50);
  OwnedPacket b = packet(50);
  auto sa = c.encrypt(a);
  auto sb = c.encrypt(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(used_bytes(*sa), used_bytes(*sb));
}

TEST_F(RsaCipherTest, LengthAndRoomLimits) {
  const RsaCipher c = cipher();
  // Each limit is tried on both sides. 214 + 32 = 246 is one byte more than RSA padding allows,
  // and a spare of 31 is one byte less than encrypt appends. For the length check, 12 + 65463 + 32
  // = 65507 still passes and 65508 doesn't.
  struct Case {
    std::size_t payload;
    std::size_t spare;
    const char* error;  // prefix; nullptr: sealed
  } cases[] = {
      {213, 32, nullptr},
      {10, 33, nullptr},
      {214, 32, "encrypt failed "},
      {10, 31, "too short"},
      {65463, 32, "encrypt failed "},  // passes the length check, too long for RSA
      {65464, 32, "length overflow"},
  };
  for (const auto& k : cases) {
    OwnedPacket p = packet(k.payload, k.spare);
    auto sealed = c.encrypt(p);
    if (!k.error) {
      ASSERT_TRUE(sealed) << k.payload;
      EXPECT_EQ(sealed->data_len(), 12u + 256u);
      continue;
    }
    ASSERT_FALSE(sealed) << k.payload;
    const std::string& m = sealed.error().message();
    EXPECT_EQ(m.rfind(k.error, 0), 0u) << k.payload << ": " << m;
    // The prefix is 15 characters long, so a longer message shows that a reason follows it.
    if (std::string_view(k.error) == "encrypt failed ") {
      EXPECT_GT(m.size(), 15u);
    }
  }
}

TEST_F(RsaCipherTest, CopiesShareTheKey) {
  RsaCipher copy = cipher();  // the temporary it came from is gone
  OwnedPacket p = packet(20);
  auto sealed = copy.encrypt(p);
  ASSERT_TRUE(sealed);
  // 20 payload bytes plus the 32 appended ones make 52, and the copy's key must still match the
  // private key for that to come out.
  EXPECT_EQ(openssl_decrypt(sealed->payload()).size(), 52u);
}

}  // namespace
}  // namespace lyr::cipher
