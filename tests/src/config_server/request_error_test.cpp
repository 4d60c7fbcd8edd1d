/*
 * Pins the exact user-facing texts for failed config server requests. One test feeds a failure
 * kind and its transport text through the mapping, the other builds the error for a reply whose
 * body was not JSON. Both compare whole messages, so a change in rule order, wording or spacing
 * shows here.
 */
#include "config_server/request_error.hpp"

#include <gtest/gtest.h>

namespace vek::config_server {
namespace {

TEST(MapRequestError, FirstMatchingRuleWins) {
  using K = FailureKind;
  struct Case {
    K kind;
    std::string text;
    std::string prefix;  // the message before the unchanged text
    bool with_text;
  };
  const std::string url = "error sending request for url (https://cfg.example/time)";
  // Several rows fit more than one rule. The first has kind Timeout and says "dns error", yet the
  // timeout text wins; the third says both "ssl" and "Connection refused" and counts as a TLS
  // failure.
  const Case cases[] = {
      {K::Timeout, url + ": dns error: operation timed out", "服务器无响应，请检查网络连接后重试",
       false},
      {K::Other, url + ": TLS handshake failed", "配置服务器 TLS 证书校验失败：", true},
      {K::Connect, url + ": ssl: Connection refused", "配置服务器 TLS 证书校验失败：", true},
      {K::Other, url + ": failed to lookup address information", "无法解析配置服务器地址：", true},
      {K::Connect, url + ": dns error: Could not resolve host", "无法解析配置服务器地址：", true},
      {K::Connect, url + ": tcp connect error: Connection refused", "配置服务器拒绝连接：", true},
      {K::Connect, url + ": No route to host", "无法连接到配置服务器：", true},
      {K::Other, url + ": Failure when receiving data", "配置服务器请求失败：", true},
      // The URL is part of the text: a host named like "ssl" makes every failure a TLS one.
      {K::Connect, "error sending request for url (https://ssl.example/time): refused",
       "配置服务器 TLS 证书校验失败：", true},
  };
  for (const auto& c : cases) {
    const auto error = map_request_error(Failure{c.kind, c.text});
    EXPECT_EQ(error.message(), c.with_text ? c.prefix + c.text : c.prefix) << c.text;
    EXPECT_EQ(error.chain().size(), 1u);
  }
}

TEST(NonJsonReply, BlankAndOtherBodies) {
  const lyr::Error cause("expected value");
  // A body of whitespace only counts as empty.
  EXPECT_EQ(non_json_reply_error(200, " \n", cause).message(),
            "config server returned an empty response with status 200 OK");
  // The body is quoted unchanged, its trailing newline included.
  EXPECT_EQ(non_json_reply_error(502, "<html>bad</html>\n", cause).message(),
            "config server returned non-JSON response with status 502 Bad Gateway: "
            "<html>bad</html>\n");
  EXPECT_EQ(non_json_reply_error(599, "x", cause).message(),
            "config server returned non-JSON response with status 599 <unknown status code>: x");
  EXPECT_EQ(non_json_reply_error(200, "", cause).root_cause(), "expected value");
}

}  // namespace
}  // namespace vek::config_server
