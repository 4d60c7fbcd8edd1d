#pragma once
// The packet cipher oracle (packet_oracle.py: hashlib and `cryptography`), one batch of cases
// per call: {"op": op, "cases": cases} in, one answer per case out.

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/python_oracle.hpp"

namespace lyr::cipher::test {

inline nlohmann::json ask_packet_oracle(const std::string& op, const nlohmann::json& cases) {
  return lyr::test::ask_python_oracle(LYR_SOURCE_DIR "/tests/engine/cipher/packet_oracle.py", op,
                                      cases);
}

}  // namespace lyr::cipher::test
