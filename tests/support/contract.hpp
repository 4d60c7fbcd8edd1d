#pragma once
// The shared list of the page's commands, events and settings keys (src/commands/contract.json),
// for tests that check a C++ table against it. Test binaries made by lyr_add_test know the source
// folder through LYR_SOURCE_DIR.

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace lyr::test {

inline const std::string kContractPath =
    std::string(LYR_SOURCE_DIR) + "/src/commands/contract.json";

// Throws when the file is missing or not JSON: a test set-up failure.
inline nlohmann::ordered_json load_contract() {
  std::ifstream in(kContractPath);
  if (!in) throw std::runtime_error("cannot open " + kContractPath);
  return nlohmann::ordered_json::parse(in);
}

inline std::vector<std::string> contract_list(const nlohmann::ordered_json& list) {
  return list.get<std::vector<std::string>>();
}

// "asynchronous" or "synchronous" command names, in the file's order.
inline std::vector<std::string> contract_commands(const std::string& kind) {
  return contract_list(load_contract().at("commands").at(kind));
}

inline std::vector<std::string> contract_events() {
  return contract_list(load_contract().at("events"));
}

// The settings keys with their default values, in the file's order.
inline nlohmann::ordered_json contract_settings() {
  return load_contract().at("settings");
}

}  // namespace lyr::test
