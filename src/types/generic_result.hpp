#pragma once
// GenericResult: the plain outcome most commands answer with.
// JSON: {"success":bool,"error":string}; `error` left out when there is none.

#include <optional>
#include <string>

#include "types/json_read.hpp"

namespace vek {

struct GenericResult {
  bool success = false;
  std::optional<std::string> error;

  static GenericResult ok() { return {true, std::nullopt}; }
  static GenericResult failure(std::string message) { return {false, std::move(message)}; }

  bool operator==(const GenericResult&) const = default;
};

void to_json(Json& out, const GenericResult& value);

}  // namespace vek
