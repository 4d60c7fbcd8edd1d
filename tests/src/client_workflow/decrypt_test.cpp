/*
 * Checks the decryption of server configs against vectors from a JSON file, and the time windows
 * their keys depend on. Each vector is tried at the first and last millisecond of its window,
 * where it must give the recorded result, and just outside, where it must fail. Further tests take
 * the first vector apart to fix which error each malformed input gives, and search the log and the
 * error texts for secrets. The last one fixes the rounding of window numbers, which window_bounds
 * relies on.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client_workflow/server_config.hpp"
#include "tests/support/log_capture.hpp"

namespace vek::client_workflow {
namespace {

// A vector expects either a config or an error: when config is set the decryption must succeed,
// otherwise its message must equal error.
struct Vector {
  std::string name;
  std::string machine_code;
  std::int64_t window = 0;
  std::string encrypted_config;
  std::string auth_tag;
  std::optional<ServerConfig> config;
  std::string error;
};

std::vector<Vector> load_vectors() {
  std::ifstream in(std::string(LYR_SOURCE_DIR) + "/tests/src/client_workflow/decrypt_vectors.json");
  // Parsing throws if the file is missing or malformed, so the test fails instead of running on no
  // vectors.
  const auto all = nlohmann::json::parse(in);
  std::vector<Vector> vectors;
  for (const auto& v : all) {
    // A null error in the file becomes an empty string, the same value error_of gives for success.
    Vector vec{v["name"],
               v["machine_code"],
               v["window"],
               v["encrypted_config"],
               v["auth_tag"],
               std::nullopt,
               v["error"].is_null() ? "" : v["error"].get<std::string>()};
    if (!v["config"].is_null()) {
      const auto& c = v["config"];
      vec.config =
          ServerConfig{c["server_id"],       c["server_name"], c["server_ip"], c["server_port"],
                       c["server_api_port"], c["token"],       c["password"]};
    }
    vectors.push_back(std::move(vec));
  }
  return vectors;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The first and the last server time of a window.
std::pair<std::int64_t, std::int64_t> window_bounds(std::int64_t window) {
  // Window numbers are truncated toward zero, so window 0 reaches to both sides of it and is
  // almost twice as long as the others. If w were 1000, window 2 would be 2000 to 2999, window -2
  // would be -2999 to -2000, and window 0 would be -999 to 999.
  const std::int64_t w = key_window_ms();
  if (window > 0) return {window * w, window * w + w - 1};
  if (window < 0) return {window * w - (w - 1), window * w};
  return {-(w - 1), w - 1};
}

// An empty string stands for success, so one comparison covers both outcome and message.
std::string error_of(const lyr::Result<ServerConfig>& result) {
  return result.ok() ? "" : result.error().message();
}

TEST(DecryptServerConfig, Vectors) {
  const auto vectors = load_vectors();
  // Guards against a file with too few entries, with which the loop would pass while checking
  // little.
  ASSERT_GE(vectors.size(), 10u);
  for (const auto& v : vectors) {
    const auto [first, last] = window_bounds(v.window);
    // Both ends of the window and both cases of hex digits must give the same outcome, four runs
    // for each vector.
    for (const std::int64_t time : {first, last}) {
      for (const bool upper_case : {false, true}) {
        const auto result = decrypt_server_config(
            v.machine_code, time, upper_case ? upper(v.encrypted_config) : v.encrypted_config,
            upper_case ? upper(v.auth_tag) : v.auth_tag);
        if (v.config) {
          ASSERT_TRUE(result.ok()) << v.name << " at " << time << ": " << error_of(result);
          EXPECT_EQ(*result, *v.config) << v.name;
        } else {
          EXPECT_EQ(error_of(result), v.error) << v.name;
        }
      }
    }
    // The neighbouring windows and another machine code derive other keys.
    EXPECT_EQ(
        error_of(decrypt_server_config(v.machine_code, first - 1, v.encrypted_config, v.auth_tag)),
        "failed to decrypt config payload")
        << v.name;
    EXPECT_EQ(
        error_of(decrypt_server_config(v.machine_code, last + 1, v.encrypted_config, v.auth_tag)),
        "failed to decrypt config payload")
        << v.name;
    EXPECT_EQ(error_of(decrypt_server_config(std::string(64, 'f'), first, v.encrypted_config,
                                             v.auth_tag)),
              "failed to decrypt config payload")
        << v.name;
  }
}

TEST(DecryptServerConfig, HexAndTagEdges) {
  const auto vectors = load_vectors();
  // The first vector has to be one that decrypts; the first check below confirms it before the
  // input is altered.
  const Vector& v = vectors.front();
  const std::int64_t time = window_bounds(v.window).first;
  const auto decrypt = [&](const std::string& ct, const std::string& tag) {
    return error_of(decrypt_server_config(v.machine_code, time, ct, tag));
  };
  EXPECT_EQ(decrypt(v.encrypted_config, v.auth_tag), "");
  // An odd number of hex digits cannot be decoded, while 30 digits decode to 15 bytes and fail
  // only in decryption.
  EXPECT_EQ(decrypt(v.encrypted_config, v.auth_tag.substr(0, 31)),
            "failed to decode encrypted config auth tag");
  EXPECT_EQ(decrypt(v.encrypted_config, v.auth_tag.substr(0, 30)),
            "failed to decrypt config payload");
  EXPECT_EQ(decrypt(v.encrypted_config + "0", v.auth_tag),
            "failed to decode encrypted config ciphertext");
  // Both parts are malformed here, and the error shows that the ciphertext is decoded first.
  EXPECT_EQ(decrypt("zz" + v.encrypted_config, "x"),
            "failed to decode encrypted config ciphertext");
  // The length stays the same, so it is the x that is refused: a 0x prefix is not accepted.
  EXPECT_EQ(decrypt(v.encrypted_config, "0x" + v.auth_tag.substr(2)),
            "failed to decode encrypted config auth tag");
  // Empty text decodes to no bytes, so the error comes from decryption and not from decoding.
  EXPECT_EQ(decrypt("", ""), "failed to decrypt config payload");
  EXPECT_EQ(decrypt("", "00"), "failed to decrypt config payload");
  // The split point is not checked: the last 16 joined bytes are the tag.
  const std::string joined = v.encrypted_config + v.auth_tag;
  // The last 10 hex digits, 5 bytes, are passed as the tag and the other 11 tag bytes go with the
  // ciphertext. Joined again, the bytes are the same, so decryption succeeds.
  EXPECT_EQ(decrypt(joined.substr(0, joined.size() - 10), joined.substr(joined.size() - 10)), "");
  std::string flipped = v.encrypted_config;
  // The replacement is another valid hex digit, so decoding passes and the changed byte is caught
  // by the tag.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  EXPECT_EQ(decrypt(flipped, v.auth_tag), "failed to decrypt config payload");
}

TEST(DecryptServerConfig, SecretsStayOutOfTheLog) {
  // The lowest threshold lets the most detailed lines through to the capture, so they are searched
  // too.
  lyr::log::set_level(lyr::log::Level::Trace);
  lyr::test::LogCapture capture;
  const auto vectors = load_vectors();
  for (const auto& v : vectors) {
    const auto time = window_bounds(v.window).first;
    const auto result = decrypt_server_config(v.machine_code, time, v.encrypted_config, v.auth_tag);
    if (!result.ok()) {
      // The full error chain is searched, not just the outer message.
      const std::string chain = result.error().to_string();
      EXPECT_EQ(chain.find("secret"), std::string::npos) << chain;
    }
  }
  lyr::log::set_level(lyr::log::Level::Info);
  // Shows that the capture received the log; without a line in it, the searches below would pass
  // for nothing.
  EXPECT_TRUE(capture.contains("loaded server config 东京 1 (srv-7)"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(vectors.front().machine_code), std::string::npos) << line;
  }
}

TEST(KeyWindow, TruncatesTowardZero) {
  const std::int64_t w = key_window_ms();
  EXPECT_EQ(key_window_number(0), 0);
  EXPECT_EQ(key_window_number(w - 1), 0);
  // Rounding down would give -1 here, and -2 for -w - 1 below; truncation gives 0 and -1.
  EXPECT_EQ(key_window_number(-(w - 1)), 0);
  EXPECT_EQ(key_window_number(w), 1);
  EXPECT_EQ(key_window_number(-w), -1);
  EXPECT_EQ(key_window_number(-w - 1), -1);
}

}  // namespace
}  // namespace vek::client_workflow
