/*
 * Reads typed values out of parsed JSON and reports failures as errors. RecordReader::open checks
 * a record's shape, required and optional then hand out its fields as nodes, and the read_
 * functions convert a node to a C++ value. Nodes refer to the parsed JSON and the set of repeated
 * keys without owning them, so both must outlive the reader and each node taken from it.
 */
#include "client_workflow/json_record_reader.hpp"

#include <algorithm>
#include <limits>

namespace vek::client_workflow {
namespace {

// Escapes a key as a JSON Pointer segment, so "a/b~c" becomes "a~1b~0c". Going character by
// character keeps the "~" of a fresh "~1" from being escaped again.
std::string token(std::string_view key) {
  std::string t;
  for (const char ch : key) {
    if (ch == '~') {
      t += "~0";
    } else if (ch == '/') {
      t += "~1";
    } else {
      t.push_back(ch);
    }
  }
  return t;
}

// Names the kind only: a field of a decrypted server config may hold a secret.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

lyr::Error invalid_type(const Json& value, std::string_view expected) {
  return lyr::Error::invalid_data("invalid type: " + describe(value) + ", expected " +
                                  std::string(expected));
}

// With three fields and a minimum of two, arrays of 2 or 3 values pass, while 1 or 4 are refused.
// For an object just the type is checked here; missing and repeated keys surface when a field is
// asked for.
lyr::Result<RecordReader> RecordReader::open(const JsonNode& node, std::string_view type_name,
                                             std::vector<std::string_view> fields,
                                             std::size_t min_array_length) {
  if (node.value.is_array()) {
    const std::size_t n = node.value.size();
    if (n < min_array_length || n > fields.size()) {
      // The message gives the full field count, even where a shorter array is accepted.
      const std::size_t count = fields.size();
      return lyr::Error::invalid_data("invalid length " + std::to_string(n) + ", expected " +
                                      std::string(type_name) + " with " + std::to_string(count) +
                                      (count == 1 ? " element" : " elements"));
    }
  } else if (!node.value.is_object()) {
    return invalid_type(node.value, type_name);
  }
  return RecordReader(node, std::move(fields));
}

lyr::Result<std::optional<JsonNode>> RecordReader::optional(std::string_view key) const {
  if (node_.value.is_array()) {
    const auto at = std::find(fields_.begin(), fields_.end(), key);
    const auto index = static_cast<std::size_t>(at - fields_.begin());
    // One test covers two cases. A field past the end of a short array is absent: index 2 in an
    // array of 2. A key not in fields_ gets the index fields_.size(), which open guarantees is no
    // less than the array's size.
    if (index >= node_.value.size()) return std::optional<JsonNode>();
    return std::optional<JsonNode>(JsonNode{
        node_.value[index], node_.pointer + "/" + std::to_string(index), node_.repeated_keys});
  }
  const std::string pointer = node_.pointer + "/" + token(key);
  // Looked up by full pointer, so the same key repeated in a different object doesn't count. A
  // repeat is noticed just for keys that are asked for.
  if (node_.repeated_keys.count(pointer) != 0) {
    return lyr::Error::invalid_data("duplicate field `" + std::string(key) + "`");
  }
  const auto it = node_.value.find(key);
  if (it == node_.value.end()) return std::optional<JsonNode>();
  return std::optional<JsonNode>(JsonNode{*it, pointer, node_.repeated_keys});
}

// A null value counts as present; refusing it is left to the read_ function that follows.
lyr::Result<JsonNode> RecordReader::required(std::string_view key) const {
  LYR_TRY_ASSIGN(auto node, optional(key));
  if (!node) return lyr::Error::invalid_data("missing field `" + std::string(key) + "`");
  return std::move(*node);
}

lyr::Result<std::string> read_string(const JsonNode& node) {
  if (!node.value.is_string()) return invalid_type(node.value, "a string");
  return node.value.get<std::string>();
}

lyr::Result<std::int64_t> read_i64(const JsonNode& node) {
  // The unsigned case must come first, because is_number_integer is true for it too.
  // 9223372036854775807 passes; one more is refused here instead of turning negative in the cast.
  if (node.value.is_number_unsigned()) {
    const auto v = node.value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return lyr::Error::invalid_data("invalid value: integer out of range, expected i64");
    }
    return static_cast<std::int64_t>(v);
  }
  if (node.value.is_number_integer()) return node.value.get<std::int64_t>();
  return invalid_type(node.value, "i64");
}

lyr::Result<std::uint16_t> read_u16(const JsonNode& node) {
  if (!node.value.is_number_integer()) return invalid_type(node.value, "u16");
  // The parser stores non-negative integers as unsigned, so -1 fails the first half and 65536 the
  // second. Both are reported as out of range, not as a wrong type.
  const bool fits = node.value.is_number_unsigned() &&
                    node.value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max();
  if (!fits) {
    return lyr::Error::invalid_data("invalid value: integer out of range, expected u16");
  }
  return static_cast<std::uint16_t>(node.value.get<std::uint64_t>());
}

lyr::Result<std::optional<std::string>> read_optional_string(const JsonNode& node) {
  if (node.value.is_null()) return std::optional<std::string>();
  if (!node.value.is_string()) return invalid_type(node.value, "a string or null");
  return std::optional<std::string>(node.value.get<std::string>());
}

lyr::Result<std::vector<JsonNode>> read_array(const JsonNode& node, std::string_view what) {
  if (!node.value.is_array()) return invalid_type(node.value, what);
  std::vector<JsonNode> items;
  items.reserve(node.value.size());
  for (std::size_t i = 0; i < node.value.size(); ++i) {
    // Each element extends the parent's pointer, so element 2 of "/data/configs" becomes
    // "/data/configs/2". Lookups of repeated keys inside that element depend on this path.
    items.push_back(
        JsonNode{node.value[i], node.pointer + "/" + std::to_string(i), node.repeated_keys});
  }
  return items;
}

}  // namespace vek::client_workflow
