#pragma once
// A Python oracle script, one batch of cases per call: {"op": op, "cases": cases} on its standard
// input, a JSON array with one answer per case on its standard output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/program_runner.hpp"

namespace lyr::test {

inline nlohmann::json ask_python_oracle(const std::string& script, const std::string& op,
                                        const nlohmann::json& cases) {
  const auto r =
      run_tool({"/usr/bin/python3", script}, nlohmann::json{{"op", op}, {"cases", cases}}.dump());
  EXPECT_EQ(r.exit_code, 0) << "python oracle failed: " << script;
  auto answers = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(answers.is_array() && answers.size() == cases.size()) << r.out;
  return answers;
}

}  // namespace lyr::test
