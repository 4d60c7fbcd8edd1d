#pragma once
// Table rows for record readers: JSON text in, then either the record read or the exact error.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json_read.hpp"
#include "types/json_write.hpp"

namespace vek::test {

template <class Record>
struct ReadCase {
  std::string_view json;
  std::optional<Record> value;  // expected record, or none when reading must fail
  std::string_view error = {};  // the reader's exact message when it fails
};

template <class Record>
void expect_reads(const std::vector<ReadCase<Record>>& cases) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.json);
    auto parsed = parse_json(row.json);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto read = Record::read(*parsed);
    if (row.value) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_TRUE(*read == *row.value);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), row.error);
      EXPECT_EQ(read.error().kind(), lyr::ErrorKind::InvalidData);
    }
  }
}

// Table rows for encoders: a record and its exact compact JSON text.
template <class Record>
struct WriteCase {
  Record value;
  std::string_view json;
};

template <class Record>
void expect_writes(const std::vector<WriteCase<Record>>& cases) {
  for (const auto& row : cases) {
    EXPECT_EQ(to_json_text(row.value), row.json);
  }
}

}  // namespace vek::test
