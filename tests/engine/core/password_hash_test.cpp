#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/config.hpp"
#include "tests/support/program_runner.hpp"

namespace lyr::core {
namespace {

using cipher::CipherModel;

// The server's view of the client secret hash, written from the published steps alone:
// simple_hash for the XOR model, SHA-256 otherwise, second half of the 32 bytes.
// The server's view of the client secret hash: simple_hash from the cipher tests' Python
// oracle for the XOR model, SHA-256 otherwise, second half of the 32 bytes.
constexpr const char* kOracle = R"(
import hashlib, sys
sys.path.insert(0, sys.argv[1])
from packet_oracle import simple_hash

assert simple_hash(b"abc").hex() == \
    "761fe4453be16cad00564cf2753e11675d03875f23897f25a98145aba13f4a10"

args = sys.argv[2:]
for i in range(0, len(args), 3):
    model, password, token = args[i], bytes.fromhex(args[i + 1]), bytes.fromhex(args[i + 2])
    if model == "xor":
        print(simple_hash(b"Xor" + password + token)[16:].hex())
    else:
        print(hashlib.sha256(model.encode() + password + token).digest()[16:].hex())
)";

std::string hex(std::string_view text) {
  std::string out;
  for (const char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

TEST(PasswordHash, MatchesTheServersDerivation) {
  struct Case {
    CipherModel model;
    const char* password;
    std::string token;
  } cases[] = {
      {CipherModel::Chacha20Poly1305, "secret", "tok"},
      {CipherModel::Chacha20Poly1305, "secret2", "tok"},
      {CipherModel::Chacha20Poly1305, "secret", "tok2"},
      {CipherModel::AesGcm, "secret", "tok"},
      {CipherModel::Chacha20, "secret", "tok"},
      {CipherModel::Chacha20Poly1305, "", "tok"},  // an empty password still gives a hash
      {CipherModel::Xor, "secret", "tok"},
      {CipherModel::Xor, "", "t"},
      // Long enough that simple_hash folds input bytes onto each output byte.
      {CipherModel::Xor, "a much longer group password than thirty-two bytes",
       std::string(70, 'k')},
  };
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kOracle,
                                   LYR_SOURCE_DIR "/tests/engine/cipher"};
  for (const auto& c : cases) {
    argv.push_back(std::string(cipher::to_string(c.model)));
    argv.push_back(hex(c.password));
    argv.push_back(hex(c.token));
  }
  test::TempDir dir;
  const auto run = test::run_program(dir, argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(std::string(run.out.begin(), run.out.end()));

  std::set<std::string> seen;
  for (const auto& c : cases) {
    Config config;
    config.cipher_model = c.model;
    config.password = c.password;
    config.token = c.token;
    const auto hash = config.password_hash();
    std::string expected;
    std::getline(lines, expected);
    ASSERT_TRUE(hash.has_value()) << cipher::to_string(c.model) << " " << c.password;
    const std::string got = hex(std::string_view(reinterpret_cast<const char*>(hash->data()), 16));
    EXPECT_EQ(got, expected) << cipher::to_string(c.model) << " " << c.password;
    seen.insert(got);
  }
  // Model, password and token each change the hash.
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(PasswordHash, NoneWithoutPasswordOrWithTheNoneModel) {
  for (auto model : {CipherModel::AesGcm, CipherModel::Chacha20Poly1305, CipherModel::Chacha20,
                     CipherModel::Xor, CipherModel::None}) {
    Config config;
    config.cipher_model = model;
    config.token = "tok";
    EXPECT_FALSE(config.password_hash().has_value()) << cipher::to_string(model);
  }
  Config config;
  config.cipher_model = CipherModel::None;
  config.token = "tok";
  config.password = "secret";
  EXPECT_FALSE(config.password_hash().has_value());
}

}  // namespace
}  // namespace lyr::core
