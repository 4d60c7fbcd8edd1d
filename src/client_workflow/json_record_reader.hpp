#pragma once
// Strict readers for the records the config server sends. A record is a JSON object whose keys
// are matched exactly (unknown keys ignored; a missing required key, a repeated key or a value
// of another type refused) or a JSON array of its field values in order. Failure texts name
// the record by its expected-type text ("struct ServerTimeData").

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vek::client_workflow {

using Json = nlohmann::ordered_json;

// A value inside a parsed reply: where it sits and which keys of the reply were repeated.
struct JsonNode {
  const Json& value;
  std::string pointer;
  const std::set<std::string>& repeated_keys;
};

class RecordReader {
 public:
  // `fields`: the record's keys in order; an array must hold between `min_array_length` and
  // fields.size() values.
  static lyr::Result<RecordReader> open(const JsonNode& node, std::string_view type_name,
                                        std::vector<std::string_view> fields,
                                        std::size_t min_array_length);

  lyr::Result<JsonNode> required(std::string_view key) const;
  // Absent: a missing key or an array that ends before it. A null value is returned as is.
  lyr::Result<std::optional<JsonNode>> optional(std::string_view key) const;

 private:
  RecordReader(const JsonNode& node, std::vector<std::string_view> fields)
      : node_(node), fields_(std::move(fields)) {}

  JsonNode node_;
  std::vector<std::string_view> fields_;
};

lyr::Result<std::string> read_string(const JsonNode& node);
lyr::Result<std::int64_t> read_i64(const JsonNode& node);
lyr::Result<std::uint16_t> read_u16(const JsonNode& node);
// null reads as absent.
lyr::Result<std::optional<std::string>> read_optional_string(const JsonNode& node);
// The elements of an array, each with its pointer.
lyr::Result<std::vector<JsonNode>> read_array(const JsonNode& node, std::string_view what);

// "invalid type: string \"x\", expected {expected}"
lyr::Error invalid_type(const Json& value, std::string_view expected);

}  // namespace vek::client_workflow
