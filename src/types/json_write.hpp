#pragma once
// Writing records as compact JSON. Encoders are `void to_json(Json&, const Record&)` next to each
// record (found by nlohmann through argument-dependent lookup), writing the keys in the record's
// order; an optional value is either left out (put_if_present) or written as null (put_or_null),
// as its record says.

#include <optional>
#include <string>
#include <string_view>

#include "types/json_read.hpp"

namespace vek {

// Compact JSON text (no white space), keys in the value's order. Never fails: a text that is not
// valid UTF-8 (a peer's device name, say) is written with U+FFFD in place of the bad bytes.
std::string to_compact_text(const Json& value);

// The compact JSON text of a record that has an encoder.
template <class T>
std::string to_json_text(const T& record) {
  return to_compact_text(Json(record));
}

template <class T>
void put_if_present(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

template <class T>
void put_or_null(Json& out, const char* key, const std::optional<T>& value) {
  if (value) {
    out[key] = *value;
  } else {
    out[key] = nullptr;
  }
}

}  // namespace vek
