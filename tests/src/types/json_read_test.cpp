// The shared reading helpers: parsing with and without repeated keys, and the typed readers.

#include "types/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "types/json_write.hpp"

namespace vek {
namespace {

// Each row goes through both parsers: the lenient one must accept all of them, the strict one only
// those with no key to refuse.
TEST(ParseJsonTest, RepeatedKeysRefusedInAnyObjectOnlyWhenAsked) {
  struct Row {
    std::string_view text;
    std::string_view refused_key;  // empty: the text parses even when repeats are refused
  };
  // Repeats count per object, at whatever depth. The last row repeats a key with an equal value
  // and is refused all the same, so the check looks at keys, not at conflicts.
  const Row rows[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":{"a":1},"b":[{"k":1},{"k":2}]})", ""},  // the same key in different objects
      {R"({"a":1,"a":2})", "a"},
      {R"({"x":[{"k":1,"k":1}]})", "k"},
      {R"([{"outer":{"in":1,"in":2}}])", "in"},
      {R"({"a":{"b":1},"a":{"b":1}})", "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto lenient = parse_json(row.text);
    ASSERT_TRUE(lenient.ok()) << lenient.error().message();
    const auto strict = parse_json_refusing_duplicates(row.text);
    if (row.refused_key.empty()) {
      ASSERT_TRUE(strict.ok()) << strict.error().message();
      // Where nothing repeats, the strict parser must build the same tree as the lenient one.
      EXPECT_EQ(*strict, *lenient);
    } else {
      ASSERT_FALSE(strict.ok());
      EXPECT_EQ(strict.error().message(), "duplicate field `" + std::string(row.refused_key) + "`");
      EXPECT_EQ(strict.error().kind(), lyr::ErrorKind::InvalidData);
    }
  }
  // Without refusal the last value wins, at the place of the first.
  EXPECT_EQ(to_compact_text(*parse_json(R"({"a":1,"b":0,"a":2})")), R"({"a":2,"b":0})");
}

TEST(ParseJsonTest, BrokenTextIsAnErrorNotAnException) {
  // The row with \xff is well-formed JSON apart from one byte that is not UTF-8, which is enough
  // to refuse it.
  for (const std::string_view text :
       {std::string_view(""), std::string_view("{"), std::string_view("[1,]"),
        std::string_view("{\"a\":\"\xff\"}"), std::string_view("{} x"),
        // A byte-order mark is not white space, before the value or after it.
        std::string_view("\xEF\xBB\xBF{}"), std::string_view(" \xEF\xBB\xBF{}"),
        std::string_view("{}\xEF\xBB\xBF")}) {
    SCOPED_TRACE(text);
    for (const auto& parsed : {parse_json(text), parse_json_refusing_duplicates(text)}) {
      ASSERT_FALSE(parsed.ok());
      // Only the start of the message is fixed here. With position 0, rfind tests for a prefix: it
      // returns 0 on a match there and npos otherwise.
      EXPECT_EQ(parsed.error().message().rfind("parse error", 0), 0U) << parsed.error().message();
    }
  }
}

// Wraps inner in depth arrays: nested(2) is "[[0]]". Opening brackets come first, so on one line
// the bracket of level n stands at column n.
std::string nested(std::size_t depth, std::string_view inner = "0") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Writing a value back out (to the page, to a file) recurses once per level: a server's reply
// of a few hundred kilobytes of brackets would end the program there. Such text is refused at
// the parse, before a tree of it exists.
TEST(ParseJsonTest, NestingDeeperThanTheLimitIsRefused) {
  std::string objects;
  // Each level adds the five characters {"a": to the line, so the brace of level 129 stands at
  // column 128 * 5 + 1 = 641, the position expected below.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  // The outer array plus nested(127) makes 128 real levels, exactly the limit, so counting even
  // one bracket from the string would fail the row. The escaped quote between the two runs checks
  // that the string is not taken to end there, which would expose the 500 braces.
  const std::string brackets_in_text =
      "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"," + nested(127) + "]";
  struct Row {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
  };
  const Row rows[] = {
      {"arrays at the limit", nested(128), ""},
      {"arrays past the limit", nested(129), "recursion limit exceeded at line 1 column 129"},
      {"objects past the limit", objects, "recursion limit exceeded at line 1 column 641"},
      {"past the limit on a later line", "[\n " + nested(128) + "]",
       "recursion limit exceeded at line 2 column 129"},
      {"brackets inside strings do not count", brackets_in_text, ""},
      {"a million levels", nested(1000000), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& parsed : {parse_json(row.text), parse_json_refusing_duplicates(row.text)}) {
      if (row.error.empty()) {
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        // Comparing sizes works because the accepted rows are already compact and their escapes
        // are written back unchanged. It also runs the recursive writer at the deepest nesting the
        // parser lets through.
        EXPECT_EQ(to_compact_text(*parsed).size(), row.text.size());
      } else {
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), row.error);
        EXPECT_EQ(parsed.error().kind(), lyr::ErrorKind::InvalidData);
      }
    }
  }
}

TEST(ParseJsonTest, OneValueWithWhiteSpaceAroundIt) {
  // The byte-order mark refused outside a value is ordinary content inside a string. A bare number
  // is a complete text too.
  for (const std::string_view text : {" \t\r\n{\"a\":\"\xEF\xBB\xBF\"}\n ", "[]", "\n1\n"}) {
    EXPECT_TRUE(parse_json(text).ok()) << text;
    EXPECT_TRUE(parse_json_refusing_duplicates(text).ok()) << text;
  }
}

TEST(ParseJsonTest, KeepsKeyOrderAndExactStrings) {
  const auto text = R"({"z":" a ","a":"\u4e2d","m":[1,-2,3.5]})";
  const auto parsed = parse_json_refusing_duplicates(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(to_compact_text(*parsed), R"({"z":" a ","a":"中","m":[1,-2,3.5]})");
}

// Returns the reader's message, or "ok" when reading succeeds, so an unexpected success shows up
// in the comparison. The parse result is dereferenced unchecked: text must be valid JSON.
template <class T>
std::string read_error(std::string_view text) {
  T out{};
  const auto status = read_value(*parse_json(text), out);
  return status.ok() ? "ok" : status.error().message();
}

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller still
// gets out and its own comparison runs. The error is touched only when the check fails.
template <class T>
T read_ok(std::string_view text) {
  T out{};
  const auto status = read_value(*parse_json(text), out);
  EXPECT_TRUE(status.ok()) << text << ": " << status.error().message();
  return out;
}

TEST(ReadValueTest, IntegerRanges) {
  EXPECT_EQ(read_ok<std::uint32_t>("4294967295"), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(read_error<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295");
  EXPECT_EQ(read_ok<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_error<std::uint64_t>("-3"),
            "invalid value: integer `-3`, expected an integer from 0 to 18446744073709551615");
  // 2^64 is one more than the largest unsigned 64-bit integer, so the parser holds it as floating
  // point and the reader reports a wrong type. 4294967296 above still fits an integer and is
  // reported as a value out of range.
  EXPECT_EQ(read_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point, expected an integer from 0 to 18446744073709551615");
  EXPECT_EQ(read_ok<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_ok<std::uint16_t>("0"), 0);
  EXPECT_EQ(read_ok<std::uint16_t>("-0"), 0);
  // Values built in C++ from signed integers read like parsed ones.
  for (const Json& built : {Json(443), Json(std::int64_t{443}), Json(443U)}) {
    std::uint16_t port = 0;
    ASSERT_TRUE(read_value(built, port).ok());
    EXPECT_EQ(port, 443);
    std::int64_t wide = 0;
    ASSERT_TRUE(read_value(built, wide).ok());
    EXPECT_EQ(wide, 443);
  }
  std::uint16_t port = 0;
  // A plain cast would turn -1 into 65535, a valid port, so the sign has to be checked before
  // narrowing.
  EXPECT_EQ(read_value(Json(-1), port).error().message(),
            "invalid value: integer `-1`, expected an integer from 0 to 65535");
  EXPECT_EQ(read_error<std::uint16_t>("-0.0"),
            "invalid type: floating point, expected an integer from 0 to 65535");
  EXPECT_EQ(read_error<std::int64_t>("true"),
            "invalid type: boolean, expected a signed 64-bit integer");
}

TEST(ReadValueTest, ScalarsAndContainers) {
  EXPECT_TRUE(read_ok<bool>("true"));
  EXPECT_EQ(read_error<bool>("1"), "invalid type: integer, expected a boolean");
  EXPECT_EQ(read_error<bool>(R"("true")"), "invalid type: string, expected a boolean");
  EXPECT_EQ(read_error<std::string>("{}"), "invalid type: map, expected a string");
  EXPECT_EQ(read_ok<std::optional<std::string>>("null"), std::nullopt);
  // An empty string is a present value and must not collapse into none, which is what null gives.
  EXPECT_EQ(read_ok<std::optional<std::string>>(R"("")"), std::optional<std::string>(""));
  EXPECT_EQ(read_ok<std::vector<std::optional<std::uint32_t>>>("[1,null]"),
            (std::vector<std::optional<std::uint32_t>>{1, std::nullopt}));
  // The optional covers null in place of the whole list only; its elements are plain strings, so a
  // null among them fails.
  EXPECT_EQ(read_error<std::optional<std::vector<std::string>>>(R"(["a",null])"),
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace vek
