// Our packet layouts against an independent reading of them: a Python script (hashlib and the
// `cryptography` package) decrypts what we encrypt and encrypts what we decrypt.

#include "packet_oracle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cipher/simple_hash.hpp"
#include "cipher_cases.hpp"
#include "hex.hpp"
#include "tests/support/program_runner.hpp"

namespace lyr::cipher::test {
namespace {

// Sends the cipher configurations through an external script in both directions and compares whole
// packets. Cases are first queued as JSON, with the model, the packet and whichever of password,
// token and server key applies, then put to the script in one call. Answers are matched to the
// expected packets by index, so the two lists have to grow together. The last test checks
// simple_hash the same way, with bare inputs.
nlohmann::json describe(const CipherCase& c, const Bytes& packet) {
  nlohmann::json j{{"model", std::string(to_string(c.model))}, {"packet", to_hex(packet)}};
  if (c.password) j["password"] = *c.password;
  if (c.token) j["token"] = *c.token;
  if (c.server_key) j["key"] = to_hex(kServerKey);
  return j;
}

// Headers that move every nonce field, and a few payload lengths.
std::vector<Bytes> plain_packets() {
  std::vector<Bytes> out;
  const std::uint8_t headers[][12] = {
      {0x42, 4, 4, 0x66, 10, 26, 0, 2, 10, 26, 0, 3},
      {0x02, 1, 7, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1},
      {0x52, 3, 1, 0x53, 172, 23, 9, 8, 255, 255, 255, 255},
  };
  // Three headers times four lengths give 12 packets per configuration. Length 0 is a bare header,
  // and 17 is one byte more than an AES block.
  const std::size_t lengths[] = {0, 1, 17, 1400};
  for (const auto& h : headers) {
    for (std::size_t len : lengths) {
      Bytes b(h, h + 12);
      for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(i * 13 + len));
      out.push_back(std::move(b));
    }
  }
  return out;
}

TEST(PacketOracle, PythonDecryptsWhatWeEncrypt) {
  nlohmann::json cases = nlohmann::json::array();
  std::vector<Bytes> expected;
  for (const auto& cc : cipher_cases()) {
    Cipher cipher = make_cipher(cc);
    for (const Bytes& plain : plain_packets()) {
      Bytes buf = plain;
      buf.resize(plain.size() + 60);
      // No set_data_len follows, so the test counts on new_encrypt leaving the 60 added bytes
      // outside the data, as room for the trailer.
      auto p = *OwnedPacket::new_encrypt(std::move(buf));
      ASSERT_TRUE(cipher.encrypt_ipv4(p)) << cc.name;
      cases.push_back(describe(cc, used(p)));
      expected.push_back(plain);
    }
  }
  const auto answers = ask_packet_oracle("decrypt", cases);
  // Fatal, because the loop indexes answers by position and a short reply would be read past its
  // end.
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string what = cases[i].dump();
    ASSERT_TRUE(answers[i].contains("packet")) << what << " -> " << answers[i].dump();
    EXPECT_EQ(answers[i]["packet"].get<std::string>(), to_hex(expected[i])) << what;
  }
}

TEST(PacketOracle, WeDecryptWhatPythonEncrypts) {
  nlohmann::json cases = nlohmann::json::array();
  // The pointers stay valid because cipher_cases returns a reference to a static vector. The
  // packets are copied, since plain_packets builds a temporary list that ends with its loop.
  std::vector<std::pair<const CipherCase*, Bytes>> plains;
  for (const auto& cc : cipher_cases()) {
    for (const Bytes& plain : plain_packets()) {
      cases.push_back(describe(cc, plain));
      plains.emplace_back(&cc, plain);
    }
  }
  const auto answers = ask_packet_oracle("encrypt", cases);
  ASSERT_EQ(answers.size(), plains.size());
  for (std::size_t i = 0; i < plains.size(); ++i) {
    const auto& [cc, plain] = plains[i];
    const std::string what = cases[i].dump();
    ASSERT_TRUE(answers[i].contains("packet")) << what;
    const Bytes sealed = from_hex(answers[i]["packet"].get<std::string>());
    // Holds the script to the same trailer sizes, for example 17 + 12 bytes growing by 20 to 49
    // for chacha20_poly1305.
    EXPECT_EQ(sealed.size(), plain.size() + cc->growth) << what;
    auto p = *OwnedPacket::new_(sealed);
    Cipher cipher = make_cipher(*cc);
    auto st = cipher.decrypt_ipv4(p);
    ASSERT_TRUE(st) << what << ": " << st.error().message();
    EXPECT_EQ(used(p), plain) << what;
  }
}

TEST(PacketOracle, SimpleHashMatchesAnIndependentImplementation) {
  // Lengths 31, 32 and 33 sit on both sides of the 32-byte output size; the 200-byte input goes
  // well past it.
  std::vector<Bytes> inputs = {{0x00}, {0xFF}, Bytes(31, 0xA5), Bytes(32, 0x5A), Bytes(33, 1)};
  Bytes counting;
  for (int i = 0; i < 200; ++i) counting.push_back(static_cast<std::uint8_t>(i * 31));
  inputs.push_back(counting);
  const std::string text =
      "Xor"
      "secret-password"
      "group-token";
  inputs.emplace_back(text.begin(), text.end());
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& in : inputs) cases.push_back({{"input", to_hex(in)}});
  const auto answers = ask_packet_oracle("simple_hash", cases);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(to_hex(simple_hash(inputs[i])), answers[i]["hash"].get<std::string>())
        << to_hex(inputs[i]);
  }
}

}  // namespace
}  // namespace lyr::cipher::test
