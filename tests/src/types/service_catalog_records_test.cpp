// Catalog entries: strict reading, the ten keys always written back, the reply envelope.

#include "types/service_catalog_records.hpp"

#include <gtest/gtest.h>

#include "read_case.hpp"

namespace vek {
namespace {

using std::nullopt;
using test::expect_reads;

// One item with every key but `endpoints` and `updatedAt`, in an order unlike the written one.
constexpr std::string_view kHead =
    R"({"serviceName":"Wiki","serverId":"s1","serverName":"Tokyo","publisherDeviceName":"nas",)"
    R"("publisherVekIp":"172.23.0.9","serviceId":"svc-1","description":" docs ","accessMode":"https")";

// Closes the object that `kHead` leaves open. A non-empty tail must start with a comma, as in
// `,"updatedAt":3`, because the head ends right after a value; an empty tail gives a well-formed
// item that lacks `updatedAt`.
std::string item_json(std::string_view tail) {
  return std::string(kHead) + std::string(tail) + "}";
}

// Builds the item that `kHead` describes, filling the fields by position in the order in which
// they are written. A value changed in one of the two must be changed in the other. The blanks in
// " docs " are kept, which shows that reading does not trim.
PublishedServiceCatalogItem item(std::vector<std::string> endpoints, std::int64_t updated_at) {
  return {"s1",   "Tokyo",  "nas",   "172.23.0.9",         "svc-1",
          "Wiki", " docs ", "https", std::move(endpoints), updated_at};
}

// A missing `endpoints` reads as an empty list, but a null one is refused, and so are a missing
// description or update time. Unknown keys such as `extra` are passed over.
TEST(PublishedServiceCatalogItemTest, ReadingRules) {
  // The cases below pick these bodies by index, so a body inserted in the middle shifts the pairs
  // after it. Rows 0 to 4 are accepted, the rest refused.
  const std::vector<std::string> rows_json{
      item_json(
          R"(,"endpoints":["http://172.23.0.9:80","x"],"updatedAt":1718000000000,"extra":null)"),
      item_json(R"(,"updatedAt":-5)"),
      item_json(R"(,"updatedAt":9223372036854775807)"),
      item_json(R"(,"updatedAt":-9223372036854775808)"),
      item_json(R"(,"endpoints":[],"updatedAt":0)"),
      item_json(R"(,"endpoints":null,"updatedAt":1)"),
      item_json(R"(,"endpoints":[1],"updatedAt":1)"),
      item_json(R"(,"endpoints":"a","updatedAt":1)"),
      item_json(R"(,"updatedAt":1.5)"),
      item_json(R"(,"updatedAt":1e3)"),
      item_json(R"(,"updatedAt":"1718000000000")"),
      item_json(R"(,"updatedAt":9223372036854775808)"),
      item_json(R"(,"updatedAt":-9223372036854775809)"),
      item_json(R"(,"updatedAt":null)"),
      item_json(""),
      item_json(R"(,"updatedat":1)"),
      R"({"serverId":"s1","serverName":"Tokyo","publisherDeviceName":"nas","publisherVekIp":"ip",)"
      R"("serviceId":"svc","serviceName":"n","accessMode":"ssh","updatedAt":1})",
      R"({"serverId":"s1","serverName":"Tokyo","publisherDeviceName":"nas","publisherVekIp":"ip",)"
      R"("serviceId":"svc","serviceName":"n","description":null,"accessMode":"ssh","updatedAt":1})",
      "[]",
  };
  // `1e3` is a whole number in value, yet its notation makes it a floating point number and it is
  // refused like 1.5. 9223372036854775808 is one above the signed maximum and still fits an
  // unsigned 64-bit integer, so the complaint is about its value, not its type. `updatedat`
  // differs in case, counts as an unknown key and leaves the real one missing. The empty array is
  // refused for its length, 0 where ten elements are expected.
  const std::vector<test::ReadCase<PublishedServiceCatalogItem>> cases{
      {rows_json[0], item({"http://172.23.0.9:80", "x"}, 1718000000000)},
      {rows_json[1], item({}, -5)},
      {rows_json[2], item({}, INT64_MAX)},
      {rows_json[3], item({}, INT64_MIN)},
      {rows_json[4], item({}, 0)},
      {rows_json[5], nullopt, "invalid type: null, expected a sequence"},
      {rows_json[6], nullopt, "invalid type: integer, expected a string"},
      {rows_json[7], nullopt, "invalid type: string, expected a sequence"},
      {rows_json[8], nullopt, "invalid type: floating point, expected a signed 64-bit integer"},
      {rows_json[9], nullopt, "invalid type: floating point, expected a signed 64-bit integer"},
      {rows_json[10], nullopt, "invalid type: string, expected a signed 64-bit integer"},
      {rows_json[11], nullopt,
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      // The parser holds an integer below the signed range only as a floating point number.
      {rows_json[12], nullopt, "invalid type: floating point, expected a signed 64-bit integer"},
      {rows_json[13], nullopt, "invalid type: null, expected a signed 64-bit integer"},
      {rows_json[14], nullopt, "missing field `updatedAt`"},
      {rows_json[15], nullopt, "missing field `updatedAt`"},
      {rows_json[16], nullopt, "missing field `description`"},
      {rows_json[17], nullopt, "invalid type: null, expected a string"},
      {rows_json[18], nullopt,
       "invalid length 0, expected struct PublishedServiceCatalogItem with 10 elements"},
  };
  expect_reads(cases);
}

TEST(PublishedServiceCatalogItemTest, WritesAllTenKeysInOrder) {
  // The parse result is dereferenced unchecked, which is fine only for a body known to be valid
  // JSON. This one has no `endpoints`.
  auto read = PublishedServiceCatalogItem::read(*parse_json(item_json(R"(,"updatedAt":-1)")));
  ASSERT_TRUE(read.ok()) << read.error().message();
  // The body began with `serviceName`, but the output begins with `serverId`: the order comes from
  // the record, not from the input. The missing endpoints come back as `[]`.
  EXPECT_EQ(to_json_text(*read),
            R"({"serverId":"s1","serverName":"Tokyo","publisherDeviceName":"nas",)"
            R"("publisherVekIp":"172.23.0.9","serviceId":"svc-1","serviceName":"Wiki",)"
            R"("description":" docs ","accessMode":"https","endpoints":[],"updatedAt":-1})");
  // What is written reads back to the same item.
  const auto again = PublishedServiceCatalogItem::read(*parse_json(to_json_text(*read)));
  // This depends on writing an empty list as `[]`, since the reader would refuse a null there.
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == *read);
}

TEST(PublishedServiceCatalogItemTest, EqualityComparesAllTenFields) {
  const auto base = item({"a", "b"}, 7);
  // One copy for each field, changed in field order below. A new field in the record needs one
  // more copy and one more line, or a comparison that forgets it would go unnoticed.
  std::vector<PublishedServiceCatalogItem> differing(10, base);
  differing[0].server_id += "x";
  differing[1].server_name += "x";
  differing[2].publisher_device_name += "x";
  differing[3].publisher_vek_ip += "x";
  differing[4].service_id += "x";
  differing[5].service_name += "x";
  differing[6].description += "x";
  // Only the case differs from "https", so the access mode is compared as exact text.
  differing[7].access_mode = "HTTPS";
  // The same two endpoints in another order make a different item; the list is not compared as a
  // set.
  differing[8].endpoints = {"b", "a"};
  differing[9].updated_at = 8;
  EXPECT_TRUE(base == item({"a", "b"}, 7));
  for (const auto& other : differing) EXPECT_FALSE(base == other) << to_json_text(other);
}

TEST(ServiceCatalogEnvelopeTest, ParsesReplyBodies) {
  const auto one = item_json(R"(,"updatedAt":3)");
  struct Row {
    std::string body;
    std::optional<std::size_t> services;  // number of items, or none when refused
    std::string_view error = {};
  };
  // A missing list means no services, while a null one is an error, just as with `endpoints`. A
  // bare `[]` gives an envelope without services, although an item refuses the same text. In the
  // duplicate row the tail repeats `serviceId`, which `kHead` already holds. An item that lacks
  // `updatedAt` refuses the reply as well, so nothing is returned in part.
  const std::vector<Row> rows{
      {"{}", 0},
      {R"({"services":[]})", 0},
      {R"({"other":1,"services":[)" + one + "," + one + "]}", 2},
      {R"({"services":null})", nullopt, "invalid type: null, expected a sequence"},
      {R"({"services":{}})", nullopt, "invalid type: map, expected a sequence"},
      {R"({"services":[],"services":[]})", nullopt, "duplicate field `services`"},
      // A key given twice inside an item refuses the whole reply.
      {R"({"services":[)" + item_json(R"(,"updatedAt":3,"serviceId":"b")") + "]}", nullopt,
       "duplicate field `serviceId`"},
      {R"({"services":[)" + item_json("") + "]}", nullopt, "missing field `updatedAt`"},
      {"[]", 0},
      {"null", nullopt, "invalid type: null, expected struct ServiceCatalogEnvelope"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto envelope = ServiceCatalogEnvelope::parse(row.body);
    // This asks whether a count was given, not whether it is above zero, so the rows expecting 0
    // take this branch too.
    if (row.services) {
      // The assertion has to stop the test here, because the next line reaches into the envelope,
      // which a refused reply does not have.
      ASSERT_TRUE(envelope.ok()) << envelope.error().message();
      EXPECT_EQ(envelope->services.size(), *row.services);
    } else {
      ASSERT_FALSE(envelope.ok());
      EXPECT_EQ(envelope.error().message(), row.error);
    }
  }
  // For text that is not JSON only the words "parse error" are looked for, so the rest of the
  // message may change without breaking the test.
  const auto not_json = ServiceCatalogEnvelope::parse("<html>");
  ASSERT_FALSE(not_json.ok());
  EXPECT_NE(not_json.error().message().find("parse error"), std::string::npos);
}

TEST(RefreshServiceCatalogResponseTest, ServicesAlwaysWritten) {
  // A failed refresh still writes `services` as an empty list. `updatedAt` occurs on two levels in
  // the last row: 1 belongs to the item, 1718000000123 to the response, where it is left out when
  // absent.
  test::expect_writes<RefreshServiceCatalogResponse>({
      {{false, {}, nullopt, "service catalog request timed out"},
       R"({"success":false,"services":[],"error":"service catalog request timed out"})"},
      {{true, {}, nullopt, nullopt}, R"({"success":true,"services":[]})"},
      {{true, {item({"e"}, 1)}, 1718000000123, nullopt},
       R"({"success":true,"services":[{"serverId":"s1","serverName":"Tokyo","publisherDeviceName":"nas",)"
       R"("publisherVekIp":"172.23.0.9","serviceId":"svc-1","serviceName":"Wiki","description":" docs ",)"
       R"("accessMode":"https","endpoints":["e"],"updatedAt":1}],"updatedAt":1718000000123})"},
  });
}

}  // namespace
}  // namespace vek
