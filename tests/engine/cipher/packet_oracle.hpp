#pragma once
// The packet cipher oracle (packet_oracle.py: hashlib and `cryptography`), one batch of cases
// per call: {"op": op, "cases": cases} in, one answer per case out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/program_runner.hpp"

namespace lyr::cipher::test {

inline nlohmann::json ask_packet_oracle(const std::string& op, const nlohmann::json& cases) {
  const auto r = lyr::test::run_tool(
      {"/usr/bin/python3", LYR_SOURCE_DIR "/tests/engine/cipher/packet_oracle.py"},
      nlohmann::json{{"op", op}, {"cases", cases}}.dump());
  EXPECT_EQ(r.exit_code, 0) << "python oracle failed";
  auto answers = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(answers.is_array() && answers.size() == cases.size()) << r.out;
  return answers;
}

}  // namespace lyr::cipher::test
