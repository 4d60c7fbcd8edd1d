#pragma once
// Strict reading of JSON values into records. Every reader either gives the whole value or one
// flat error (kind InvalidData) whose message is the reader's own text, in one wording:
//   missing field `token`
//   duplicate field `services`
//   invalid type: floating point, expected an integer from 0 to 65535
//   invalid value: integer `70000`, expected an integer from 0 to 65535
//   invalid length 4, expected struct StartLyrRequest with 5 elements
// Values that fail are named by their JSON type only, never echoed: a mistyped token or password
// must not end up in an error text or a log line. Strings are taken exactly as sent.
// Nothing here throws. Writing is in json_write.hpp.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.hpp"

namespace vek {

using Json = nlohmann::ordered_json;

// Arrays and objects open at once, at most. Copying, comparing or writing a value recurses once
// per level, so text nested deeper (a few hundred kilobytes of brackets from a server or a file)
// is refused before a tree of it is built: "recursion limit exceeded at line 1 column 129".
inline constexpr std::size_t kMaxJsonNesting = 128;

// Both parsers take exactly one JSON value with optional JSON white space (blank, tab, line feed,
// carriage return) around it: nothing after it, and no byte-order mark before it.
// Parses JSON text. A key repeated within one object keeps its last value.
lyr::Result<Json> parse_json(std::string_view text);
// Parses JSON text and refuses a key repeated within any one object of the document, for the
// replies whose records must refuse them ("duplicate field `k`").
lyr::Result<Json> parse_json_refusing_duplicates(std::string_view text);

// The reader's error texts.
lyr::Error missing_field(std::string_view key);
lyr::Error duplicate_field(std::string_view key);
lyr::Error invalid_type(const Json& found, std::string_view expected);
lyr::Error invalid_value(std::string_view found, std::string_view expected);
lyr::Error invalid_length(std::size_t length, std::string_view expected);
// "null", "boolean", "integer", "floating point", "string", "sequence", "map".
std::string_view json_type_text(const Json& value);

// Texts naming a record: "struct StartLyrRequest", "struct StartLyrRequest with 5 elements",
// "struct SpeedTestRequest with 1 element".
std::string record_text(std::string_view record_name);
std::string record_array_text(std::string_view record_name, std::size_t fields);
inline constexpr std::string_view kFewerElementsText = "fewer elements in array";

// Typed readers. Integers must be JSON integers (no fraction, no exponent, not quoted) within the
// range of the target type.
lyr::Status read_value(const Json& value, std::string& out);
lyr::Status read_value(const Json& value, bool& out);
lyr::Status read_value(const Json& value, std::uint16_t& out);
lyr::Status read_value(const Json& value, std::uint32_t& out);
lyr::Status read_value(const Json& value, std::uint64_t& out);
lyr::Status read_value(const Json& value, std::int64_t& out);

// A record with a reader of its own: `static lyr::Result<T> read(const Json&)`.
template <class T>
concept ReadableRecord = requires(const Json& value) {
  { T::read(value) } -> std::same_as<lyr::Result<T>>;
};

template <ReadableRecord T>
lyr::Status read_value(const Json& value, T& out);
template <class T>
lyr::Status read_value(const Json& value, std::optional<T>& out);
template <class T>
lyr::Status read_value(const Json& value, std::vector<T>& out);

template <ReadableRecord T>
lyr::Status read_value(const Json& value, T& out) {
  auto record = T::read(value);
  if (!record) return std::move(record).error();
  out = std::move(record).value();
  return lyr::ok();
}

// null gives none; anything else must read as T.
template <class T>
lyr::Status read_value(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return lyr::ok();
  }
  T inner{};
  LYR_TRY(read_value(value, inner));
  out = std::move(inner);
  return lyr::ok();
}

// A JSON array whose every element reads as T; the first bad element ends the reading.
template <class T>
lyr::Status read_value(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    LYR_TRY(read_value(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return lyr::ok();
}

}  // namespace vek
