/*
 * Parses JSON text and reads single values out of it, reporting bad input as invalid_data errors
 * rather than exceptions. Both parse functions run the byte-order-mark and nesting checks before
 * nlohmann sees the text, and turn its exceptions into errors. The read_value overloads test the
 * stored type before converting and write to `out` only on success; the small error builders give
 * them common wording.
 */
#include "types/json_read.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <utility>

namespace vek {
namespace {

// Thrown from inside the parser's callback, caught right outside the parser.
struct RepeatedKey {
  std::string key;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the rest.
std::string parser_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (const auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  // The view points into the exception's own text, so the remainder is copied out; a message
  // without the bracketed prefix is returned whole.
  return std::string(text);
}

// Checks type, sign and upper limit in that order. The sign has to be tested before the conversion
// to uint64_t, which would turn -1 into 18446744073709551615.
template <class Unsigned>
lyr::Status read_unsigned(const Json& value, Unsigned& out, std::string_view expected) {
  // A whole-valued float such as 1.0 is stored as floating point and is refused here.
  if (!value.is_number_integer()) return invalid_type(value, expected);
  // A value built in C++ from an int, or parsed from "-0", is held signed.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return invalid_value(fmt::format("integer `{}`", value.get<std::int64_t>()), expected);
  }
  const auto number = value.get<std::uint64_t>();
  // For uint16_t, 65535 passes and 65536 is refused, so the narrowing cast below loses nothing.
  if (number > std::numeric_limits<Unsigned>::max()) {
    return invalid_value(fmt::format("integer `{}`", number), expected);
  }
  out = static_cast<Unsigned>(number);
  return lyr::ok();
}

// The parser skips a UTF-8 byte-order mark before the value; JSON white space holds none.
lyr::Status refuse_byte_order_mark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return lyr::Error::invalid_data(
        "parse error at line 1, column 1: syntax error while parsing value - byte-order mark "
        "U+FEFF is not white space");
  }
  return lyr::ok();
}

// Where the text opens its array or object past kMaxJsonNesting (line and column from 1, in
// bytes), outside strings. Strings are told apart as the parser does, so the parser never goes
// deeper than this count before it fails on text that is not JSON.
lyr::Status refuse_deep_nesting(std::string_view text) {
  // `column` starts at 0 because it is raised before each use; a newline resets it, so the next
  // byte is column 1 again.
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      // An escape covers exactly one byte, so after a doubled backslash a quote still closes the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxJsonNesting open levels are accepted; the bracket that opens one more is the
      // position reported.
      if (++depth > kMaxJsonNesting) {
        return lyr::Error::invalid_data(
            fmt::format("recursion limit exceeded at line {} column {}", line, column));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test in the condition keeps a stray closing bracket from wrapping the unsigned
      // count. Bracket kinds are not matched here; the parser reports such mistakes.
      --depth;
    }
  }
  return lyr::ok();
}

}  // namespace

lyr::Result<Json> parse_json(std::string_view text) {
  LYR_TRY(refuse_byte_order_mark(text));
  LYR_TRY(refuse_deep_nesting(text));
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return lyr::Error::invalid_data(parser_message(e));
  }
}

lyr::Result<Json> parse_json_refusing_duplicates(std::string_view text) {
  LYR_TRY(refuse_byte_order_mark(text));
  LYR_TRY(refuse_deep_nesting(text));
  // A stack with one key set per open object. The same key may thus recur at another level, as in
  // {"a":{"a":1}}, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  const Json::parser_callback_t refuse_repeats =
      [&open_objects](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
          case Json::parse_event_t::object_start:
            // Pushed and popped with its object, so back() is the innermost open object whenever a
            // key arrives; arrays add no entry.
            open_objects.emplace_back();
            break;
          case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
          case Json::parse_event_t::key: {
            const auto& key = parsed.get_ref<const std::string&>();
            // insert() reports false in `second` for a key already in the set. The callback's
            // return value can only keep or drop an element, so throwing is what stops the parse.
            // Keys arrive with escapes decoded, so two spellings of one key count as a repeat.
            if (!open_objects.back().insert(key).second) throw RepeatedKey{key};
            break;
          }
          default:
            break;
        }
        // True keeps the element; false would remove it from the parsed result.
        return true;
      };
  try {
    return Json::parse(text, refuse_repeats);
  } catch (const RepeatedKey& repeated) {
    // RepeatedKey is not an nlohmann exception, so it needs a handler of its own.
    return duplicate_field(repeated.key);
  } catch (const nlohmann::json::exception& e) {
    return lyr::Error::invalid_data(parser_message(e));
  }
}

lyr::Error missing_field(std::string_view key) {
  return lyr::Error::invalid_data(fmt::format("missing field `{}`", key));
}

lyr::Error duplicate_field(std::string_view key) {
  return lyr::Error::invalid_data(fmt::format("duplicate field `{}`", key));
}

lyr::Error invalid_type(const Json& found, std::string_view expected) {
  return lyr::Error::invalid_data(
      fmt::format("invalid type: {}, expected {}", json_type_text(found), expected));
}

lyr::Error invalid_value(std::string_view found, std::string_view expected) {
  return lyr::Error::invalid_data(fmt::format("invalid value: {}, expected {}", found, expected));
}

lyr::Error invalid_length(std::size_t length, std::string_view expected) {
  return lyr::Error::invalid_data(fmt::format("invalid length {}, expected {}", length, expected));
}

std::string_view json_type_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    // The library's split between signed and unsigned storage is hidden from messages.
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
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  // Reached by the discarded kind, which breaks out of the switch.
  return "nothing";
}

std::string record_text(std::string_view record_name) {
  return fmt::format("struct {}", record_name);
}

std::string record_array_text(std::string_view record_name, std::size_t fields) {
  // Three fields of ServerSummary give "struct ServerSummary with 3 elements"; a count of 1 drops
  // the final s.
  return fmt::format("struct {} with {} element{}", record_name, fields, fields == 1 ? "" : "s");
}

lyr::Status read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get_ref<const std::string&>();
  return lyr::ok();
}

lyr::Status read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return lyr::ok();
}

lyr::Status read_value(const Json& value, std::uint16_t& out) {
  // The limit enforced comes from the type of `out`; this text is only wording and must be kept in
  // step with it.
  return read_unsigned(value, out, "an integer from 0 to 65535");
}

lyr::Status read_value(const Json& value, std::uint32_t& out) {
  return read_unsigned(value, out, "an integer from 0 to 4294967295");
}

lyr::Status read_value(const Json& value, std::uint64_t& out) {
  return read_unsigned(value, out, "an integer from 0 to 18446744073709551615");
}

lyr::Status read_value(const Json& value, std::int64_t& out) {
  constexpr std::string_view kExpected = "a signed 64-bit integer";
  // is_number_integer() is true for unsigned storage too, hence the second test. What remains is
  // held as int64_t and needs no range check.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return lyr::ok();
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The limit is cast to unsigned so both sides compare alike: 9223372036854775807 passes,
    // 9223372036854775808 is refused.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(fmt::format("integer `{}`", number), kExpected);
    }
    out = static_cast<std::int64_t>(number);
    return lyr::ok();
  }
  // Left for values that are not integers, floats included.
  return invalid_type(value, kExpected);
}

}  // namespace vek
