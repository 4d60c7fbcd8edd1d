// Readers of the peers' request bodies, the peer allow-list and blankness, as tables.
#include "shell/peer_requests.hpp"

#include <gtest/gtest.h>

namespace vek::http_server {
namespace {

// An empty optional stands for a field that is absent or null. `error_part` is compared only when
// `ok` is false, and `message` only in the private message table.
struct BodyCase {
  const char* body;
  bool ok;
  std::optional<std::string> device_name;
  std::optional<std::string> message;
  const char* error_part = "";
};

// Unknown fields are ignored, but a repeated key is refused even inside one, as in
// {"x":{"k":1,"k":2}}. The array form must have exactly one element, which may be null.
TEST(ReadTapRequest, Table) {
  const std::vector<BodyCase> cases = {
      {R"({"device_name":"desk-2"})", true, "desk-2", {}},
      {R"(["desk-2"])", true, "desk-2", {}},
      {R"({})", true, {}, {}},
      {R"({"device_name":null})", true, {}, {}},
      {R"({"device_name":"desk-2","x":1})", true, "desk-2", {}},
      {R"({"device_name":" a "})", true, " a ", {}},
      {R"([null])", true, {}, {}},
      {R"({"device_name":5})", false, {}, {}, "invalid type: integer, expected a string"},
      {R"({"device_name":"a","device_name":"b"})", false, {}, {}, "duplicate field `device_name`"},
      {R"({"x":{"k":1,"k":2}})", false, {}, {}, "duplicate field `k`"},
      {R"(["a","b"])", false, {}, {}, "invalid length 2, expected struct TapRequest"},
      {R"([])", false, {}, {}, "invalid length 0, expected struct TapRequest"},
      {R"("desk")", false, {}, {}, "expected struct TapRequest"},
      {"", false, {}, {}, "parse error"},
      {"not json", false, {}, {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_tap_request(c.body);
    // Fatal, because the branches below read either the value or the error, and a mismatch would
    // reach for the one that is not there.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(got->device_name, c.device_name);
    } else {
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
          << got.error().message();
    }
  }
}

// An object without a message reads successfully here; the server's endpoint is what turns it into
// a 400. The array form is stricter and must have both elements.
TEST(ReadPrivateMessageRequest, Table) {
  const std::vector<BodyCase> cases = {
      {R"({"device_name":"laptop-7","message":"hi"})", true, "laptop-7", "hi"},
      {R"({"message":"hi","device_name":"laptop-7"})", true, "laptop-7", "hi"},
      {R"(["laptop-7","hi"])", true, "laptop-7", "hi"},
      {R"({"device_name":"laptop-7"})", true, "laptop-7", {}},
      {R"({"device_name":"laptop-7","message":null})", true, "laptop-7", {}},
      {R"(["laptop-7"])", false, {}, {}, "expected struct PrivateMessageRequest with 2 elements"},
      {R"({"device_name":"a","message":[1]})", false, {}, {}, "invalid type: sequence"},
      {R"({"message":"a","message":"b"})", false, {}, {}, "duplicate field `message`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_private_message_request(c.body);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(got->device_name, c.device_name);
      EXPECT_EQ(got->message, c.message);
    } else {
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
          << got.error().message();
    }
  }
}

TEST(PeerAllowed, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},          {"127.200.0.9", true},
      {"172.23.0.1", true},         {"172.23.255.254", true},
      {"172.24.0.1", false},        {"172.22.255.255", false},
      {"10.0.0.1", false},          {"192.168.1.5", false},
      {"::ffff:172.23.1.2", true},  {"::ffff:127.0.0.1", true},
      {"::127.0.0.1", true},        {"::1", false},
      {"fe80::1", false},           {"::ffff:10.0.0.1", false},
      {"1::ffff:127.0.0.1", false}, {"", false},
      {"localhost", false},         {"0.0.0.0", false},
  };
  for (const auto& [ip, allowed] : cases) EXPECT_EQ(peer_allowed(ip), allowed) << ip;
}

TEST(IsBlank, UnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n"));
  // Each of these takes two or three bytes in UTF-8, so the check has to decode characters instead
  // of testing single bytes.
  EXPECT_TRUE(is_blank("\u3000\u00a0\u2003\u2029"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\u200b"));    // zero-width space is not white space
  // These are the first two of the three bytes of U+3000; an incomplete character counts as
  // content, not as white space.
  EXPECT_FALSE(is_blank("\xe3\x80"));  // cut-off sequence
  EXPECT_FALSE(is_blank("拍"));
}

}  // namespace
}  // namespace vek::http_server
