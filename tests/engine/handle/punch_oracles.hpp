#pragma once
// Independent readers of the punch packets: the Python cipher oracle decrypts, protoc decodes the
// PunchInfo payload.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "tests/engine/cipher/hex.hpp"
#include "tests/engine/cipher/packet_oracle.hpp"
#include "tests/support/program_runner.hpp"

namespace lyr::handle::maintain::test {

using Bytes = std::vector<std::uint8_t>;

using cipher::test::from_hex;
using cipher::test::to_hex;

// The plain packet as the Python oracle decrypts it, or empty on failure.
inline Bytes oracle_decrypt(const std::string& model, const std::string& password,
                            std::span<const std::uint8_t> packet) {
  const auto answers = cipher::test::ask_packet_oracle(
      "decrypt", nlohmann::json::array({nlohmann::json{
                     {"model", model}, {"password", password}, {"packet", to_hex(packet)}}}));
  if (!answers.is_array() || answers.size() != 1 || !answers[0].contains("packet")) {
    ADD_FAILURE() << answers.dump();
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
