/*
 * Checks the request packets a client sends while connecting, and the rate limit on sending the
 * handshake. Packets are built by our code and then read by independent tools: openssl, protoc and
 * the Python packet oracle. The send tests replace the network with a context that records or
 * counts, and the clock with a function they control. Handshake reads the shared key slot when it
 * builds a packet, and its copies share the time of the last successful send, so later tests vary
 * the slot, the clock and the number of threads.
 */
#include "handle/handshaker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../cipher/hex.hpp"
#include "../proto/protoc_oracle.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_runner.hpp"

namespace lyr::handle {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kPython = "/usr/bin/python3";
// The cipher tests' own reading of the packet layouts (Python, independent of our ciphers).
constexpr const char* kCipherOracleDir = LYR_SOURCE_DIR "/tests/engine/cipher";

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes to_bytes(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}
// The header every request carries, with its transport in byte 2.
Bytes request_header(std::uint8_t transport) {
  // Twelve bytes in total, which is where the 12 in the length checks below comes from.
  return {0x42, 0x01, transport, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1};
}

// One RSA key pair for the suite, made by openssl; our code sees only the public DER.
class RsaKey {
 public:
  // A function-local static is made once, on first use, even with several threads, so the slow key
  // generation is not repeated per test.
  static const RsaKey& get() {
    static const RsaKey key;
    return key;
  }
  const test::TempDir& dir() const { return dir_; }
  std::string pem_path() const { return dir_.file("key.pem"); }
  const Bytes& public_der() const { return der_; }
  // Dereferences the result unchecked; call ok() first, as the tests do.
  cipher::RsaCipher cipher() const { return *cipher::RsaCipher::new_(der_); }
  bool ok() const { return !der_.empty() && cipher::RsaCipher::new_(der_).ok(); }

 private:
  // The order matters: the second command reads the key.pem that the first one writes.
  RsaKey() {
    const auto gen = test::run_program(dir_, {kOpenssl, "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                              "rsa_keygen_bits:2048", "-out", pem_path()});
    const auto pub = test::run_program(dir_, {kOpenssl, "pkey", "-in", pem_path(), "-pubout",
                                              "-outform", "DER", "-out", dir_.file("pub.der")});
    // If either command fails, der_ stays empty and ok() reports it, so the failure shows up in
    // the test that wanted the key.
    if (gen.exit_code == 0 && pub.exit_code == 0) der_ = test::read_file(dir_.file("pub.der"));
  }
  test::TempDir dir_;
  Bytes der_;
};

std::string python(const test::TempDir& dir, const std::string& script,
                   std::vector<std::string> args = {}) {
  // With -c, Python puts "-c" in sys.argv[0], so the first of the caller's args is sys.argv[1].
  args.insert(args.begin(), {kPython, "-c", script});
  const auto run = test::run_program(dir, args);
  // A failed script marks the test as failed but does not stop it; the caller still gets whatever
  // was printed.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string out(run.out.begin(), run.out.end());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using cipher::test::to_hex;

// ---- handshake request ----

TEST(HandshakeRequest, EmptySlotCarriesVersionAndSecretOnly) {
  const auto handshake = Handshake::new_(std::make_shared<ServerKeySlot>());
  // Expected protobuf bytes: 0x0A is field 1 with a length, here 6 for "1.2.16", and 0x10 0x01 is
  // field 2 set to true. A false secret is left out altogether, so the payloads are 8 and 10 bytes
  // long.
  struct Case {
    bool secret;
    Bytes payload;
  } cases[] = {
      {false, cat({{0x0A, 0x06}, bytes_of("1.2.16")})},
      {true, cat({{0x0A, 0x06}, bytes_of("1.2.16"), {0x10, 0x01}})},
  };
  for (const auto& c : cases) {
    auto packet = handshake.handshake_request_packet(c.secret);
    ASSERT_TRUE(packet.ok()) << packet.error().to_string();
    EXPECT_EQ(to_bytes(packet->head()), request_header(5));
    EXPECT_EQ(to_bytes(packet->payload()), c.payload);
    // Exactly header plus message: no spare room, never encrypted.
    EXPECT_EQ(packet->storage().size(), 12 + c.payload.size());
    EXPECT_EQ(packet->data_len(), 12 + c.payload.size());
    EXPECT_FALSE(packet->is_encrypt());
  }
}

TEST(HandshakeRequest, NamesTheFingerprintOfTheHeldServerKey) {
  const auto& key = RsaKey::get();
  ASSERT_TRUE(key.ok()) << "openssl could not make a key";
  auto slot = std::make_shared<ServerKeySlot>();
  const auto handshake = Handshake::new_(slot);
  slot->set(key.cipher());  // filled after construction: read at build time

  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("pub.der"), key.public_der()));
  const auto finger =
      python(dir,
             "import base64,hashlib,sys; print(base64.b64encode(hashlib.sha256(open(sys.argv[1],"
             "'rb').read()).digest()).decode())",
             {dir.file("pub.der")});
  // Base64 turns 32 digest bytes into 11 groups of 4 characters, padding included: 44.
  ASSERT_EQ(finger.size(), 44u);

  auto packet = handshake.handshake_request_packet(true);
  ASSERT_TRUE(packet.ok()) << packet.error().to_string();
  // 0x1A is field 3 with a length, followed by the 44 characters of the fingerprint.
  EXPECT_EQ(to_bytes(packet->payload()),
            cat({{0x0A, 0x06}, bytes_of("1.2.16"), {0x10, 0x01, 0x1A, 44}, bytes_of(finger)}));
  EXPECT_EQ(to_bytes(packet->head()), request_header(5));
  EXPECT_EQ(packet->storage().size(), packet->data_len());
}

// ---- registration request ----

struct RegistrationCase {
  const char* label;
  // Without a value the request must omit the address field rather than send a zero address.
  std::optional<Ipv4Addr> ip;
  bool is_fast;
  bool allow_ip_change;
  // When set, the request carries both the client_secret flag and these 16 bytes.
  std::optional<std::array<std::uint8_t, 16>> hash;
  const char* text;  // the same request in protobuf text format, for protoc
};

// Bytes 0xA0 to 0xAF, the same values as the octal escapes \240 to \257 in the text of the "secret
// hash" case.
std::array<std::uint8_t, 16> sample_hash() {
  std::array<std::uint8_t, 16> h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return h;
}

std::vector<RegistrationCase> registration_cases() {
  return {
      {"plain", std::nullopt, false, false, std::nullopt,
       R"(token: "tok" device_id: "dev-1" name: "alpha" version: "1.2.16")"},
      {"wanted address", Ipv4Addr(10, 26, 0, 5), true, true, std::nullopt,
       R"(token: "tok" device_id: "dev-1" name: "alpha" is_fast: true version: "1.2.16" )"
       R"(virtual_ip: 169476101 allow_ip_change: true)"},
      {"secret hash", std::nullopt, false, true, sample_hash(),
       R"(token: "tok" device_id: "dev-1" name: "alpha" version: "1.2.16" allow_ip_change: true )"
       R"(client_secret: true client_secret_hash: )"
       R"("\240\241\242\243\244\245\246\247\250\251\252\253\254\255\256\257")"},
  };
}

// The none cipher, built out of line: moving a Cipher inline trips a false
// maybe-uninitialized warning of g++ 12 in sanitizer builds.
Result<cipher::Cipher> none_cipher() {
  return cipher::Cipher::new_password(cipher::CipherModel::None, std::nullopt, std::nullopt);
}

// Fixes token, device id and name to the values that the text of the cases repeats; change them
// together.
Result<OwnedPacket> build(cipher::Cipher& c, const RegistrationCase& r) {
  return registration_request_packet(c, "tok", "dev-1", "alpha", r.ip, r.is_fast, r.allow_ip_change,
                                     r.hash);
}

TEST(RegistrationRequest, PlainWithoutServerEncryption) {
  for (const auto& c : registration_cases()) {
    auto none = none_cipher();
    auto packet = build(*none, c);
    ASSERT_TRUE(packet.ok()) << c.label << ": " << packet.error().to_string();
    // protoc encodes the same request on its own, and the comparison is byte for byte, so field
    // order and omitted defaults count too.
    const auto expected = test::protoc_encode("RegistrationRequest", c.text);
    ASSERT_TRUE(expected.ok()) << expected.error().to_string();
    EXPECT_EQ(to_bytes(packet->payload()), bytes_of(*expected)) << c.label;
    EXPECT_EQ(to_bytes(packet->head()), request_header(1)) << c.label;
    EXPECT_FALSE(packet->is_encrypt()) << c.label;
    // 60 zero bytes of spare room behind the message.
    EXPECT_EQ(packet->data_len(), 12 + expected->size()) << c.label;
    ASSERT_EQ(packet->storage().size(), packet->data_len() + 60) << c.label;
    for (std::size_t i = packet->data_len(); i < packet->storage().size(); ++i) {
      ASSERT_EQ(packet->storage()[i], 0) << c.label << " byte " << i;
    }
  }
}

TEST(RegistrationRequest, WantedAddressIsFieldSixOnlyWhenGiven) {
  auto none = none_cipher();
  for (const auto& c : registration_cases()) {
    auto packet = build(*none, c);
    ASSERT_TRUE(packet.ok());
    const auto payload = packet->payload();
    const auto raw = test::protoc_decode_raw(std::string(payload.begin(), payload.end()));
    ASSERT_TRUE(raw.ok()) << raw.error().to_string();
    // Raw decoding prints one field per line. Looking for "6:" just after a line break or at the
    // very start keeps a field such as 16 from matching.
    EXPECT_EQ(raw->find("\n6:") != std::string::npos || raw->rfind("6:", 0) == 0, c.ip.has_value())
        << c.label << ":\n"
        << *raw;
  }
  // 10.26.0.5 goes out as tag 0x35 and the octets last first.
  RegistrationCase wanted = registration_cases()[1];
  auto packet = build(*none, wanted);
  ASSERT_TRUE(packet.ok());
  // 0x35 is 6 * 8 + 5: field 6 with the fixed 32-bit wire type, which is little-endian, so
  // 0x0A1A0005 becomes 05 00 1A 0A.
  const Bytes field = {0x35, 0x05, 0x00, 0x1A, 0x0A};
  const auto payload = to_bytes(packet->payload());
  EXPECT_NE(std::search(payload.begin(), payload.end(), field.begin(), field.end()), payload.end());
}

TEST(RegistrationRequest, ServerCipherSealsItForTheServer) {
  std::array<std::uint8_t, 32> key{};
  // The largest value is 31 * 7 + 1 = 218, so nothing wraps and the 32 key bytes all differ; a
  // swapped or cut key would show.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto server = cipher::Cipher::new_key(key, "tok");
  const auto c = registration_cases()[2];
  auto packet = build(server, c);
  ASSERT_TRUE(packet.ok()) << packet.error().to_string();
  const auto expected = test::protoc_encode("RegistrationRequest", c.text);
  ASSERT_TRUE(expected.ok());
  EXPECT_TRUE(packet->is_encrypt());
  // Sealing lengthens the packet by 32 bytes, which fit in the 60 bytes of spare room seen in the
  // plain case.
  EXPECT_EQ(packet->data_len(), 12 + expected->size() + 32);
  // 0x42 with its top bit set: the mark of an encrypted packet. The rest of the header must stay
  // as it was.
  EXPECT_EQ(packet->head()[0], 0xC2);
  const Bytes header = request_header(1);
  EXPECT_EQ(to_bytes(packet->head().subspan(1)), Bytes(header.begin() + 1, header.end()));

  // What the server does: check the finger, then open AES-256-GCM with the header nonce.
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("packet"), packet->buffer()));
  // The oracle returns the whole opened packet in hex, so [24:] drops the 12 header bytes. If it
  // cannot open the packet, its answer is printed as JSON and the comparison below fails with that
  // text.
  const auto plain = python(dir, R"(
import json, sys
sys.path.insert(0, sys.argv[1])
from packet_oracle import decrypt
case = {"model": "aes_gcm", "token": sys.argv[3], "key": sys.argv[4],
        "packet": open(sys.argv[2], "rb").read().hex()}
answer = decrypt(case)
print(answer.get("packet", json.dumps(answer))[24:])
)",
                            {kCipherOracleDir, dir.file("packet"), "tok", to_hex(key)});
  EXPECT_EQ(plain, to_hex(bytes_of(*expected)));
}

TEST(RequestPackets, EncoderFailuresNameTheRequest) {
  auto none = none_cipher();
  // 0xFF cannot occur in UTF-8, so the name cannot be encoded as a protobuf string, and the error
  // must start with the request's name.
  auto reg = registration_request_packet(*none, "tok", "dev", "\xFF\xFE", std::nullopt, false,
                                         false, std::nullopt);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message().rfind("RegistrationRequest ", 0), 0u) << reg.error().message();

  const auto& key = RsaKey::get();
  ASSERT_TRUE(key.ok());
  const Bytes session(32, 1);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so encoding the token
  // fails.
  auto secret = secret_handshake_request_packet(key.cipher(), "\xC3\x28", session);
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message().rfind("secret_handshake_request_packet ", 0), 0u)
      << secret.error().message();
  EXPECT_EQ(secret.error().kind(), ErrorKind::Other);
}

// ---- secret handshake ----

TEST(SecretHandshakeRequest, OpensWithThePrivateKey) {
  const auto& key = RsaKey::get();
  ASSERT_TRUE(key.ok()) << "openssl could not make a key";
  Bytes session(32);
  for (std::size_t i = 0; i < session.size(); ++i) session[i] = static_cast<std::uint8_t>(0xF0 ^ i);

  auto packet = secret_handshake_request_packet(key.cipher(), "tok", session);
  ASSERT_TRUE(packet.ok()) << packet.error().to_string();
  // A 2048-bit RSA key gives one block of 256 bytes, whatever the length of the message inside.
  EXPECT_EQ(packet->data_len(), 12u + 256u);
  EXPECT_EQ(packet->storage().size(), 12u + 256u);
  EXPECT_EQ(to_bytes(packet->head()), request_header(7));
  // The payload is sealed with RSA, yet the header's encryption mark stays off; that mark goes
  // with the symmetric cipher.
  EXPECT_FALSE(packet->is_encrypt());

  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("sealed"), packet->payload()));
  // Without padding options pkeyutl uses PKCS#1 v1.5, so this also fixes the padding of the
  // request.
  const auto dec =
      test::run_program(dir, {kOpenssl, "pkeyutl", "-decrypt", "-inkey", key.pem_path(), "-in",
                              dir.file("sealed"), "-out", dir.file("plain")});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  const Bytes plain = test::read_file(dir.file("plain"));

  // SecretHandshakeRequest {token: "tok", key: session}, then 16 random bytes, then the check.
  const Bytes message = cat({{0x0A, 0x03}, bytes_of("tok"), {0x12, 0x20}, session});
  // The message is 5 + 34 = 39 bytes, and 16 random plus 16 check bytes bring the plaintext to 71.
  ASSERT_EQ(plain.size(), message.size() + 32);
  const auto message_end = plain.begin() + std::ssize(message);
  EXPECT_EQ(Bytes(plain.begin(), message_end), message);

  // The random bytes differ from run to run, so they are taken from the opened plaintext to
  // recompute the check.
  const Bytes random(message_end, message_end + 16);
  // Begins with the last eight header bytes, then 0x01 and 0x07 as in header bytes 1 and 2. It
  // goes into the digest but is not part of the plaintext.
  const Bytes nonce = {0, 0, 0, 2, 0, 0, 0, 1, 0x01, 0x07, 0x01, 0x0F};
  ASSERT_TRUE(test::write_file(dir.file("checked"), cat({message, random, nonce})));
  const auto dgst = test::run_program(dir, {kOpenssl, "dgst", "-sha256", "-binary", "-out",
                                            dir.file("digest"), dir.file("checked")});
  ASSERT_EQ(dgst.exit_code, 0) << dgst.err;
  const Bytes digest = test::read_file(dir.file("digest"));
  ASSERT_EQ(digest.size(), 32u);
  // The check is the second half of the SHA-256 digest, and it sits at the very end of the
  // plaintext.
  EXPECT_EQ(Bytes(plain.end() - 16, plain.end()), Bytes(digest.begin() + 16, digest.end()));
}

// ---- rate-limited send ----

struct RecordingContext {
  // The next this many sends fail; later ones succeed.
  int failures_left = 0;
  int attempts = 0;
  std::vector<Bytes> sent;
  std::vector<SocketAddr> to;

  // Counts the attempt before deciding its outcome, so a test can tell a send that failed from one
  // that was held back and did not get here. The error has the same kind and "dest=" prefix as the
  // real context gives without a path.
  Status send_default(std::span<const std::uint8_t> packet, const SocketAddr& addr) {
    ++attempts;
    if (failures_left > 0) {
      --failures_left;
      return Error("dest=" + addr.to_string(), ErrorKind::NotFound);
    }
    sent.push_back(to_bytes(packet));
    to.push_back(addr);
    return ok();
  }
};

// Runs Handshake on a clock that moves only when a test calls at(), so three-second waits take no
// real time.
class HandshakeSend : public ::testing::Test {
 protected:
  using ms = std::chrono::milliseconds;
  // Offsets count from start_, not from the previous step.
  void at(ms offset) { now_ = start_ + offset; }
  Handshake make() {
    // The clock captures the fixture and reads now_ at each call, so at() also affects handshakes
    // made earlier. Such a handshake must not outlive the fixture.
    return Handshake::new_(std::make_shared<ServerKeySlot>(), [this] { return now_; });
  }

  // Must stay declared before now_, which is initialised from it.
  const channel::Instant start_ = channel::Instant(std::chrono::hours(1));
  channel::Instant now_ = start_;
  const SocketAddr server_ = SocketAddr(Ipv4Addr(127, 0, 0, 1), 29872);
  RecordingContext context_;
};

TEST_F(HandshakeSend, WaitsThreeWholeSecondsAfterASuccess) {
  const auto handshake = make();
  struct Step {
    int at_ms;
    std::size_t sent_after;
  } steps[] = {
      {0, 1},                // the first send is never held back
      {2900, 1},             // 2.9 s: still within the interval
      {2999, 1}, {3000, 2},  // 3.0 s after the first success
      {3001, 2}, {6000, 3},
  };
  // The interval restarts with each success: the send at 3000 ms holds back the one at 3001 ms and
  // allows the next at 6000 ms. Held-back calls return ok, so the count of sent packets is what
  // tells them apart.
  for (const auto& s : steps) {
    at(ms(s.at_ms));
    ASSERT_TRUE(handshake.send(context_, false, server_).ok());
    EXPECT_EQ(context_.sent.size(), s.sent_after) << "at " << s.at_ms << " ms";
  }
}

TEST_F(HandshakeSend, AFailedSendIsRetriedAtOnce) {
  const auto handshake = make();
  context_.failures_left = 1;
  const auto failed = handshake.send(context_, false, server_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "dest=127.0.0.1:29872");
  EXPECT_TRUE(context_.sent.empty());

  ASSERT_TRUE(handshake.send(context_, false, server_).ok());
  EXPECT_EQ(context_.attempts, 2);
  EXPECT_EQ(context_.sent.size(), 1u);

  // The interval runs from the success.
  at(ms(100));
  // 100 ms after the success the call is held back: it returns ok, and attempts stays at 2 because
  // the context is not reached.
  ASSERT_TRUE(handshake.send(context_, false, server_).ok());
  EXPECT_EQ(context_.attempts, 2);
}

TEST_F(HandshakeSend, CopiesShareTheLastSendTime) {
  const auto first = make();
  // A copy with its own time would treat its call as a first send and bring the count to 2.
  const auto copy = first;
  ASSERT_TRUE(first.send(context_, false, server_).ok());
  at(ms(1000));
  ASSERT_TRUE(copy.send(context_, false, server_).ok());
  EXPECT_EQ(context_.sent.size(), 1u);
}

TEST_F(HandshakeSend, SendsThroughASharedContextHandle) {
  const auto handshake = make();
  // send takes a shared_ptr to a context as well as a plain reference.
  const auto shared = std::make_shared<RecordingContext>();
  ASSERT_TRUE(handshake.send(shared, false, server_).ok());
  EXPECT_EQ(shared->sent.size(), 1u);
}

TEST_F(HandshakeSend, SendsTheHandshakePacketToTheServerAndLogsIt) {
  const auto handshake = make();
  // Must exist before the send, or the log line would be missed.
  test::LogCapture logs;
  ASSERT_TRUE(handshake.send(context_, true, server_).ok());
  ASSERT_EQ(context_.sent.size(), 1u);
  EXPECT_EQ(context_.to[0], server_);
  // With the slot unchanged, building the request again gives the same bytes, so it can serve as
  // the expected packet.
  auto expected = handshake.handshake_request_packet(true);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(context_.sent[0], to_bytes(expected->buffer()));
  EXPECT_TRUE(
      logs.contains("info lyr::handle::handshaker: 发送握手请求,secret=true,127.0.0.1:29872"))
      << (logs.lines().empty() ? "" : logs.lines().front());
}

// Receive threads and the scheduler send at once while the server handler swaps the key.
TEST(HandshakeSendThreads, ConcurrentSendersSendAtMostOnceEach) {
  struct CountingContext {
    // Atomic because four threads count at the same time.
    std::atomic<int> sent{0};
    Status send_default(std::span<const std::uint8_t>, const SocketAddr&) {
      sent.fetch_add(1);
      return ok();
    }
  } context;
  const auto& key = RsaKey::get();
  ASSERT_TRUE(key.ok());
  auto slot = std::make_shared<ServerKeySlot>();
  // The clock stands still, so the interval cannot run out during the test and a stored send time
  // blocks later sends for good.
  const channel::Instant frozen(std::chrono::hours(1));
  const auto handshake = Handshake::new_(slot, [frozen] { return frozen; });
  const SocketAddr server(Ipv4Addr(127, 0, 0, 1), 29872);

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the handshake, made here in the starting thread; the copies still
    // share the last send time and the key slot.
    threads.emplace_back([&, copy = handshake] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(copy.send(context, true, server).ok());
    });
  }
  threads.emplace_back([&] {
    // Alternates between an empty slot and a held key, so packets are built while the slot
    // changes, with and without a fingerprint.
    for (int i = 0; i < 200; ++i) slot->set(i % 2 ? std::optional(key.cipher()) : std::nullopt);
  });
  // Joining first makes the count final and keeps the captured locals alive while threads use
  // them.
  for (auto& t : threads) t.join();
  // A thread sends only on a call that raced the first stored time; after its own store it waits.
  EXPECT_GE(context.sent.load(), 1);
  // At most 4 packets out of 800 calls: one for each thread that looked before a first time was
  // stored.
  EXPECT_LE(context.sent.load(), kThreads);
}

}  // namespace
}  // namespace lyr::handle
