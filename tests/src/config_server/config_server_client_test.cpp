/*
 * Checks the config server's HTTPS client against a fake server in a child process: which replies
 * count as an answer, which error each failure gives, and which limits and redirect rules hold.
 * Most tests put a fixed reply into the server's state, call a newly built client, and then look
 * at the result or at the requests the server logged. An error has an outer message for the failed
 * step and, below it, a root cause. Certificate trust and the base URL come from environment
 * variables, which are shared by the whole process, so the tests that change them also put them
 * back or unset them.
 */
#include "config_server/config_server_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/src/config_server/fake_config_server.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vek {
namespace {

using nlohmann::json;
// As long as a 64-digit code; the fixture's state lists it as the bound device desk.
const std::string kCode(64, 'c');
constexpr int kMiB = 1024 * 1024;

// Repeats a whole piece of text. The string constructor repeats a single char, which cannot hold a
// character of several bytes such as 中.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// GoogleTest builds a new fixture for each test, so each test has its own server process, and
// neither fixed replies nor logged requests carry over to the next.
class ConfigServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << "fake config server did not start"; }

  // A fixed reply for one request.
  void reply(const std::string& request, json fixed) {
    // Reads the state back, changes one entry and writes it all again, so the devices and earlier
    // replies stay. The key is the method and path, such as GET /time.
    auto state = server_.state();
    state["replies"][request] = std::move(fixed);
    server_.set_state(state);
  }

  ConfigServerClient client(ConfigServerOptions options = {}) const {
    return ConfigServerClient(server_.url(), options);
  }

  test::FakeConfigServer server_{
      json{{"server_time", 1700000000123LL}, {"devices", {{kCode, "desk"}}}}};
};

// The code inside the body is not judged here: 10001 with null data is still a successful result,
// and the caller has to look at the code itself.
TEST_F(ConfigServerClientTest, AnswersTheParsedBodyWhateverItsCode) {
  auto reply_ok = client().get_server_time(kCode);
  ASSERT_TRUE(reply_ok.ok()) << reply_ok.error().to_string();
  EXPECT_EQ(reply_ok->value["data"]["server_time"], 1700000000123LL);

  auto unbound = client().request_json("GET", "/machine-codes/" + std::string(64, 'd'));
  ASSERT_TRUE(unbound.ok());
  EXPECT_EQ(unbound->value["code"], 10001);
  EXPECT_TRUE(unbound->value["data"].is_null());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["machine_code"], kCode);
  EXPECT_EQ(requests[0]["user_agent"], "vek-desk-client/0.3.1-beta");
  // No machine code was passed to request_json, so none was sent.
  EXPECT_TRUE(requests[1]["machine_code"].is_null());
}

// Shows which rule wins for a reply. A body that is not JSON is reported as such even with status
// 502, so parsing comes before the status. With JSON and a failing status, the server's message is
// used with the status appended; a message that is missing or not text gives the general wording,
// but an empty one is kept, leaving only the status. In the last case 340 characters end at byte
// 1,022, and one more would end at 1,025, past the limit.
TEST_F(ConfigServerClientTest, ReplyTable) {
  struct Case {
    json fixed;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", ""}},
       "config server returned an empty response with status 200 OK"},
      {{{"status", 200}, {"body", " \r\n\t"}},
       "config server returned an empty response with status 200 OK"},
      {{{"status", 502}, {"body", "<html><body>Bad gateway</body></html>\n"}},
       "config server returned non-JSON response with status 502 Bad Gateway: "
       "<html><body>Bad gateway</body></html>\n"},
      {{{"status", 404}, {"json", {{"code", 40400}, {"message", "节点不存在"}, {"data", nullptr}}}},
       "节点不存在（HTTP 404）"},
      {{{"status", 404}, {"json", {{"code", 40400}, {"message", 7}}}},
       "配置服务器返回了错误响应（HTTP 404）"},
      {{{"status", 500}, {"json", {{"code", 1}}}}, "配置服务器返回了错误响应（HTTP 500）"},
      {{{"status", 503}, {"json", {{"message", ""}}}}, "（HTTP 503）"},
      {{{"status", 503}, {"json", json::array({1, 2})}}, "配置服务器返回了错误响应（HTTP 503）"},
      {{{"status", 200}, {"body", "{\"code\":10000} trailing"}},
       "config server returned non-JSON response with status 200 OK: {\"code\":10000} trailing"},
      {{{"status", 200}, {"truncate", true}, {"body", "{\"code\": 10000, \"message\": \"ok\"}"}},
       "failed to read response body: /time"},
      {{{"status", 201}, {"json", {{"code", 10001}, {"message", "no"}}}}, ""},
      // A byte-order mark is not white space: the body is not one JSON value.
      {{{"status", 200}, {"body", "\ufeff{\"code\":10000,\"message\":\"ok\",\"data\":{}}"}},
       "config server returned non-JSON response with status 200 OK: "
       "\ufeff{\"code\":10000,\"message\":\"ok\",\"data\":{}}"},
      // The quoted body is its first 1,024 bytes, cut between characters (2 + 340 * 3 bytes).
      {{{"status", 502}, {"body", "<<" + repeat("中", 600)}},
       "config server returned non-JSON response with status 502 Bad Gateway: <<" +
           repeat("中", 340)},
  };
  // Each case overwrites the reply under the same key, so one server process serves the whole
  // table.
  for (const auto& c : cases) {
    reply("GET /time", c.fixed);
    auto result = client().get_server_time(kCode);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.fixed.dump();
    } else {
      ASSERT_FALSE(result.ok()) << c.fixed.dump();
      EXPECT_EQ(result.error().message(), c.error) << c.fixed.dump();
    }
  }
}

// A result holds both the parsed value and the original text. In the value the last of two equal
// keys wins, while the text still has both.
TEST_F(ConfigServerClientTest, RepeatedKeysKeepTheLastValueAndTheTextStays) {
  reply("GET /configs", {{"body", R"({"code":10000,"message":"a","message":"b","data":{"configs":[)"
                                  R"({"server_id":"1","server_id":"2","server_name":"A"}]}})"}});
  auto result = client().get_all_configs(kCode);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->value["message"], "b");
  EXPECT_EQ(result->value["data"]["configs"][0]["server_id"], "2");
  EXPECT_NE(result->text.find(R"("message":"a","message":"b")"), std::string::npos);
}

// The reply goes back to the page as it came: text nested past the limit is no reply.
TEST_F(ConfigServerClientTest, AReplyNestedPastTheLimitIsRefused) {
  // The brackets balance, so the text is well-formed JSON and only its depth of 200,000 can be the
  // reason for refusing it.
  const std::string deep =
      "{\"code\":10000,\"data\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  reply("GET /configs", {{"body", deep}});
  auto result = client().get_all_configs(kCode);
  ASSERT_FALSE(result.ok());
  // rfind with position 0 matches only at the start, so this checks a prefix without spelling out
  // the quoted body.
  EXPECT_EQ(result.error().message().rfind(
                "config server returned non-JSON response with status 200 OK: {\"code\":10000", 0),
            0u);
}

// A reply is read up to 4 MiB: a larger one, declared or not, is no reply at all.
TEST_F(ConfigServerClientTest, RepliesPastFourMebibytesAreRefused) {
  const json envelope = {{"code", 10000}, {"message", "ok"}, {"data", {{"server_time", 7}}}};
  struct Case {
    json fixed;
    bool ok;
  };
  // The limit is 4,194,304 bytes. The first pad leaves 1,024 of them for the envelope and passes;
  // the others fill the limit by themselves, so the envelope pushes the body over it.
  const Case cases[] = {
      {{{"json", envelope}, {"pad", 4 * kMiB - 1024}}, true},
      {{{"json", envelope}, {"pad", 4 * kMiB}}, false},
      {{{"json", envelope}, {"pad", 4 * kMiB}, {"chunked", true}}, false},
      {{{"json", envelope}, {"pad", 4 * kMiB}, {"status", 502}}, false},
  };
  for (const auto& c : cases) {
    reply("GET /time", c.fixed);
    auto result = client().get_server_time(kCode);
    EXPECT_EQ(result.ok(), c.ok) << c.fixed.value("pad", 0);
    // The EXPECT above does not end the test, so the error is read only when there really is one.
    if (!c.ok && !result.ok()) {
      EXPECT_EQ(result.error().message(), "request to config server failed: /time");
    }
  }
}

// The head arrived, then nothing (past the time-out) or a hang-up: the body could not be read.
TEST_F(ConfigServerClientTest, AHeadWithoutItsBodyIsAReadFailure) {
  const json envelope = {{"code", 10000}, {"message", "ok"}, {"data", {{"server_time", 7}}}};
  // The 0 is the hang-up, and 5 outlasts the two-second time-outs. Both give the read failure and
  // not the request failure, because the head had already arrived.
  for (const int stall : {0, 5}) {
    reply("GET /time", {{"json", envelope}, {"stall", stall}});
    auto result = client({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)})
                      .get_server_time(kCode);
    ASSERT_FALSE(result.ok()) << stall;
    EXPECT_EQ(result.error().message(), "failed to read response body: /time") << stall;
  }
}

// Redirects stay within the base URL's scheme, host and port, so the machine code never leaves.
TEST_F(ConfigServerClientTest, RedirectsToAnotherOriginAreNotFollowed) {
  // This server would answer with valid JSON, so following a redirect to it would succeed. The
  // refusal therefore has to come from the client, and the request list at the end shows that it
  // was never contacted.
  lyr::test::ScriptedHttpServer other(
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "{}", lyr::test::ReplyScript::Then::Close});
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"/time?again=1", true},
      {"https://127.0.0.1:" + port + "/time?again=1", true},
      {"https://localhost:" + port + "/time?again=1", false},  // the certificate names it too
      {"http://127.0.0.1:" + port + "/time?again=1", false},
      {other.url("/time"), false},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    // The fixed reply belongs to GET /time alone. The target with again=1 gets the server's normal
    // answer, so a redirect that is followed ends after one step.
    reply("GET /time", {{"status", 302}, {"location", c.location}, {"body", ""}});
    auto result = client().get_server_time(kCode);
    if (c.followed) {
      ASSERT_TRUE(result.ok()) << c.location << ": " << result.error().to_string();
      EXPECT_EQ(server_.request_paths(),
                (std::vector<std::string>{"GET /time", "GET /time?again=1"}));
      // Within the same origin the machine code is sent again with the second request.
      EXPECT_EQ(server_.requests().back()["machine_code"], kCode);
    } else {
      ASSERT_FALSE(result.ok()) << c.location;
      EXPECT_EQ(result.error().message(), "request to config server failed: /time");
      // The first request is logged and no second one follows it.
      EXPECT_EQ(server_.request_paths(), std::vector<std::string>{"GET /time"}) << c.location;
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(ConfigServerClientTest, ATimeOutIsReportedAsSuch) {
  // The reply is held back longer than the half-second limits, so not even the head arrives in
  // time. That makes it a request failure and not a body read failure.
  reply("GET /time", {{"delay", 3}, {"json", {{"code", 10000}}}});
  auto result = client({std::chrono::milliseconds(500), std::chrono::milliseconds(500)})
                    .get_server_time(kCode);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "request to config server failed: /time");
  EXPECT_EQ(result.error().root_cause(), "服务器无响应，请检查网络连接后重试");
}

TEST_F(ConfigServerClientTest, ARefusedConnectionAndAnUntrustedCertificate) {
  // A port with no listener: bind, read the port, close.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so bind picks a free one and getsockname reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const ConfigServerClient closed("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto refused = closed.get_server_time(kCode);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "request to config server failed: /time");
  // Only the start is compared, since what follows the colon is the detail of the particular
  // failure.
  EXPECT_EQ(refused.error().root_cause().rfind("配置服务器拒绝连接：", 0), 0u)
      << refused.error().root_cause();

  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);  // the CA is not in it
  // The variable is changed for this one call and restored before the next assertion, because a
  // failing ASSERT leaves the test at once and would skip the restoring.
  auto untrusted = client().get_server_time(kCode);
  ::setenv("SSL_CERT_FILE", server_.ca_file().c_str(), 1);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().root_cause().rfind("配置服务器 TLS 证书校验失败：", 0), 0u)
      << untrusted.error().root_cause();
}

TEST_F(ConfigServerClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  // Left in place, the slashes would show up in the logged path, which has to be exactly /time.
  const ConfigServerClient slashed(server_.url() + "///");
  ASSERT_TRUE(slashed.get_server_time(kCode).ok());
  EXPECT_EQ(server_.request_paths(), std::vector<std::string>{"GET /time"});
}

TEST_F(ConfigServerClientTest, TextsInThePathReachTheEndpointTheyName) {
  // Each name holds something with a meaning of its own in a URL: a separator, a query or fragment
  // mark, a space, bytes outside ASCII, a parent step or a percent sign. Unescaped, these could
  // change the path that is requested.
  for (const std::string name : {"a/b", "what?x=1", "#tag", "two words", "中文名", "..", "100%"}) {
    server_.clear_requests();
    auto result = client().have_device_name(name);
    ASSERT_TRUE(result.ok()) << name << ": " << result.error().to_string();
    EXPECT_EQ(result->value["data"]["device_name"], name);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Two segments, even for a/b: the slash in the name was escaped and did not split the path.
    EXPECT_EQ(requests[0]["segments"], json::array({"have-device-name", name}));
    EXPECT_TRUE(requests[0]["machine_code"].is_null());
  }
  server_.clear_requests();
  // The parent step inside an id must not be resolved either, or the request would reach a
  // different endpoint.
  ASSERT_TRUE(client().get_config("id/../x", kCode).ok());
  EXPECT_EQ(server_.requests()[0]["segments"], json::array({"config", "id/../x"}));
}

TEST_F(ConfigServerClientTest, AJsonBodyIsSentWithSortedKeys) {
  // The keys are given as machine_code, then device_name. nlohmann::json keeps objects sorted by
  // key, so the text sent starts with device_name.
  auto result = client().request_json("POST", "/bind-machine-code", std::nullopt,
                                      json{{"machine_code", kCode}, {"device_name", "desk 2"}});
  ASSERT_TRUE(result.ok());
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["content_type"], "application/json");
  EXPECT_EQ(request["body"], R"({"device_name":"desk 2","machine_code":")" + kCode + "\"}");
  // The server wrote the binding into its state file, which shows that it understood the body.
  EXPECT_EQ(server_.state()["devices"][kCode], "desk 2");
}

// VEK_SERVER_URL wins over VITE_SERVER_URL, and the build default comes last. The value is
// returned as it stands, with its spaces and trailing slash.
TEST(ConfigServerBaseUrl, EnvironmentThenBuildDefault) {
  struct Case {
    const char* vek;
    const char* vite;
    std::string expected;
  };
  const Case cases[] = {
      {"https://a.example", "https://b.example", "https://a.example"},
      {"", "https://b.example", ""},  // set but empty is still taken
      {nullptr, " https://b.example/ ", " https://b.example/ "},
      {"\xff\xfe", "https://b.example", "https://b.example"},  // not UTF-8: counts as unset
      {nullptr, nullptr, TESSALINE_DEFAULT_SERVER_URL_FOR_TESTS},
  };
  for (const auto& c : cases) {
    // A null in the table removes the variable, which differs from an empty text: that one is set
    // and is taken as the URL.
    c.vek ? ::setenv("VEK_SERVER_URL", c.vek, 1) : ::unsetenv("VEK_SERVER_URL");
    c.vite ? ::setenv("VITE_SERVER_URL", c.vite, 1) : ::unsetenv("VITE_SERVER_URL");
    EXPECT_EQ(ConfigServerClient::base_url_from_environment(), c.expected);
  }
  ::unsetenv("VEK_SERVER_URL");
  ::unsetenv("VITE_SERVER_URL");
  // Both variables are unset by now, so this client is built from the default, and its two time
  // limits are ten seconds each.
  const auto client = ConfigServerClient::from_environment();
  EXPECT_EQ(client.options().timeout, std::chrono::seconds(10));
  EXPECT_EQ(client.options().connect_timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vek
