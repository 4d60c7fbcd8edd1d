#pragma once
// Independent readers of the punch packets: the Python cipher oracle decrypts, protoc decodes the
// PunchInfo payload.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "support/program_runner.hpp"

namespace lyr::handle::maintain::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The plain packet as the Python oracle decrypts it, or empty on failure.
inline Bytes oracle_decrypt(const std::string& model, const std::string& password,
                            std::span<const std::uint8_t> packet) {
  const nlohmann::json request{
      {"op", "decrypt"},
      {"cases", {{{"model", model}, {"password", password}, {"packet", to_hex(packet)}}}}};
  const auto r = lyr::test::run_tool(
      {"/usr/bin/python3", LYR_SOURCE_DIR "/tests/engine/cipher/packet_oracle.py"}, request.dump());
  EXPECT_EQ(r.exit_code, 0) << "python oracle failed";
  const auto answers = nlohmann::json::parse(r.out, nullptr, false);
  if (!answers.is_array() || answers.size() != 1 || !answers[0].contains("packet")) {
    ADD_FAILURE() << r.out;
    return {};
  }
  return from_hex(answers[0]["packet"].get<std::string>());
}

inline std::string protoc_decode_punch_info(std::span<const std::uint8_t> payload) {
  const auto r =
      lyr::test::run_tool({"/usr/bin/protoc", "--decode=PunchInfo",
                           "--proto_path=" LYR_SOURCE_DIR "/engine/proto", "message.proto"},
                          std::string(payload.begin(), payload.end()));
  EXPECT_EQ(r.exit_code, 0) << "protoc failed";
  return r.out;
}

}  // namespace lyr::handle::maintain::test
