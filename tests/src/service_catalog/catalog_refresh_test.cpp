// The catalog refresh against a real HTTP server that checks the session's token and password,
// with a runtime state that records what the refresh wrote.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "service_catalog/refresh.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;

// Stands in for the application's runtime state: one connected flag, the last catalog write.
struct RecordingRuntimeState {
  // Has just the one member the tests set, and snapshot() returns it by value, so a caller holds a
  // copy that later changes to the flag do not reach.
  struct Snapshot {
    bool is_connected = false;
  };
  Snapshot snapshot() const { return {connected}; }
  // Each of the three writers sets all of services, error and updated_at, so nothing from an
  // earlier write survives. After this one there are services and perhaps a time, but no error.
  void set_service_catalog(std::vector<PublishedServiceCatalogItem> items,
                           std::optional<std::int64_t> at) {
    writes.push_back("set");
    services = std::move(items);
    error.reset();
    updated_at = at;
  }
  // A failure drops the services and the time as well, so old entries are not shown beside the
  // error.
  void set_service_catalog_failure(std::string message) {
    writes.push_back("failure");
    services.clear();
    error = std::move(message);
    updated_at.reset();
  }
  // Leaves the same empty services and time as a failure but no error; the entry in writes tells
  // the calls apart.
  void clear_service_catalog() {
    writes.push_back("clear");
    services.clear();
    error.reset();
    updated_at.reset();
  }

  bool connected = true;
  // The calls in order. Comparing the whole list also proves that no further write came before or
  // after the expected one.
  std::vector<std::string> writes;
  std::vector<PublishedServiceCatalogItem> services;
  std::optional<std::string> error;
  std::optional<std::int64_t> updated_at;
};

// Both objects hold something irregular that must still be read: the first has an unknown key, the
// second has no endpoints, and the outer object carries an extra total.
constexpr const char* kTwoServices = R"({"services":[
  {"serverId":"s1","serverName":"Alpha","publisherDeviceName":"nas","publisherVekIp":"10.26.0.3",
   "serviceId":"web","serviceName":"Photos","description":"family photos","accessMode":"https",
   "endpoints":["https://10.26.0.3:8443"],"updatedAt":1700000000000,"extra":true},
  {"serverId":"s1","serverName":"Alpha","publisherDeviceName":"pi","publisherVekIp":"10.26.0.4",
   "serviceId":"ssh","serviceName":"Shell","description":"","accessMode":"ssh",
   "updatedAt":1700000000001}],"total":2})";

// Runs the real client against a local server whose reply the test can change between refreshes.
// The handler runs on a server thread, so the reply fields are shared under mutex_, while the
// counter and the stop flag are atomic.
class CatalogRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/api/services",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           // Counted before the credentials are checked, so a request answered
                           // with 401 counts too.
                           ++requests_;
                           // The test thread changes the reply between requests; the socket
                           // orders the two for the kernel, not for the memory model.
                           std::unique_lock lock(mutex_);
                           user_agent_ = req.get_header_value("User-Agent");
                           // The reply is copied under the lock and the lock released before any
                           // sleeping; otherwise a delayed reply would block the test thread in
                           // answer() or delay().
                           const int reply_status = status_;
                           const std::string reply_body = body_;
                           const auto reply_delay = delay_;
                           const std::string redirect = redirect_;
                           lock.unlock();
                           // Both headers must match. The 401 comes before redirect, delay and the
                           // set status, so none of those affect a request with wrong credentials.
                           if (req.get_header_value("X-VEK-Server-Token") != "tok-1" ||
                               req.get_header_value("X-VEK-Server-Password") != "pw-1") {
                             res.status = 401;
                             res.set_content(R"({"error":"unauthorized"})", "application/json");
                             return;
                           }
                           if (!redirect.empty()) {
                             res.set_redirect(redirect);
                             return;
                           }
                           if (reply_delay > 0ms) {
                             // Sleeps in 40 slices and looks at stopping_ before each one. A 3000
                             // ms delay gives slices of 75 ms, so teardown waits for about one
                             // slice and not the whole delay.
                             for (int i = 0; i < 40 && !stopping_; ++i)
                               std::this_thread::sleep_for(reply_delay / 40);
                           }
                           res.status = reply_status;
                           res.set_content(reply_body, "application/json");
                         });
    server_.server().Get(
        "/api/moved-services", [](const httplib::Request& req, httplib::Response& res) {
          // Answers 200 only if both headers came along, so a redirect that dropped either one
          // would end as a 401 and fail the test.
          const bool secrets =
              req.has_header("X-VEK-Server-Token") && req.has_header("X-VEK-Server-Password");
          res.status = secrets ? 200 : 401;
          res.set_content(R"({"services":[]})", "application/json");
        });
    ASSERT_TRUE(server_.start());
    // The port is known only once the server has started, so the session is set after start().
    sessions_.set(
        {"s1", "Alpha", "127.0.0.1", static_cast<std::uint16_t>(server_.port()), "tok-1", "pw-1"});
  }
  void TearDown() override {
    // The flag goes up before stop() so that a handler in its delay can leave early. The server
    // has to stop here because the mutex and reply fields are declared after server_ and are
    // destroyed before it, while the handler uses them.
    stopping_ = true;
    server_.stop();
  }

  // Status and body change under one lock, so a request sees either the old pair or the new one,
  // not a mixture. They stay in force until the next call.
  void answer(int status, std::string body) {
    const std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // A non-empty location replaces the normal reply for each later request with valid credentials.
  void redirect_to(std::string location) {
    const std::lock_guard lock(mutex_);
    redirect_ = std::move(location);
  }
  // The session pointed at another server (the scripted ones below).
  void use_port(int port) {
    sessions_.set({"s1", "Alpha", "127.0.0.1", static_cast<std::uint16_t>(port), "tok-1", "pw-1"});
  }
  void delay(std::chrono::milliseconds by) {
    const std::lock_guard lock(mutex_);
    delay_ = by;
  }
  std::string user_agent() {
    const std::lock_guard lock(mutex_);
    return user_agent_;
  }

  RefreshServiceCatalogResponse refresh() {
    return refresh_service_catalog(state_, sessions_, client_);
  }

  lyr::test::LocalHttpServer server_;
  ConnectedServerSessionStore sessions_;
  // The two limits add up to 2500 ms, the bound that the late-reply test puts on a refresh.
  ServiceCatalogClient client_{{std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)}};
  RecordingRuntimeState state_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string user_agent_;
  int status_ = 200;
  std::string body_ = kTwoServices;
  std::chrono::milliseconds delay_{0};
  std::string redirect_;
};

// Counts pieces, not bytes: 600 times a three-byte character gives 1,800 bytes. Zero or fewer
// times gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(CatalogRefreshTest, ServicesAreReadStoredAndAnswered) {
  // Taken before the refresh, so it is a lower bound for the time the refresh reports.
  const auto before = service_catalog::current_timestamp_ms();
  const auto response = refresh();
  ASSERT_TRUE(response.success) << response.error.value_or("");
  ASSERT_EQ(response.services.size(), 2u);
  EXPECT_EQ(response.services[0].service_name, "Photos");
  // The second service has no endpoints key, which must read as an empty list and not as invalid
  // JSON.
  EXPECT_EQ(response.services[1].endpoints, std::vector<std::string>{});
  ASSERT_TRUE(response.updated_at.has_value());
  EXPECT_GE(*response.updated_at, before);
  EXPECT_FALSE(response.error.has_value());
  EXPECT_EQ(state_.writes, std::vector<std::string>{"set"});
  // The stored catalog and the answer must agree in both items and time, so the two cannot drift
  // apart.
  EXPECT_EQ(state_.services, response.services);
  EXPECT_EQ(state_.updated_at, response.updated_at);
  EXPECT_EQ(user_agent(), "vek-desk-client/0.3.1-beta");
}

TEST_F(CatalogRefreshTest, AnEmptyCatalogIsASuccessWithATime) {
  // A missing services key counts as an empty catalog, unlike a null one, which the failure table
  // expects to be refused.
  for (const char* body : {"{}", R"({"services":[]})"}) {
    answer(200, body);
    const auto response = refresh();
    EXPECT_TRUE(response.success);
    EXPECT_TRUE(response.services.empty());
    EXPECT_TRUE(response.updated_at.has_value());
    EXPECT_FALSE(state_.error.has_value());
  }
}

TEST_F(CatalogRefreshTest, FailuresAnswerTheirOutermostMessageAndEmptyTheCatalog) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A 404 with a perfectly good catalog still fails, so the status is judged before the body. A
  // repeated services key is refused rather than letting one of the two win. In the cut case, 340
  // characters give 1,022 bytes and one more would reach 1,025, past the limit.
  const Case cases[] = {
      {404, "<html>not here</html>", "Brantix service catalog returned HTTP 404"},
      {404, kTwoServices, "Brantix service catalog returned HTTP 404"},
      {200, "not json", "Brantix returned invalid service catalog JSON: not json"},
      {200, R"({"services":null})",
       R"(Brantix returned invalid service catalog JSON: {"services":null})"},
      {200, R"({"services":[],"services":[]})",
       R"(Brantix returned invalid service catalog JSON: {"services":[],"services":[]})"},
      {200, R"({"services":[{"serverId":"s"}]})",
       R"(Brantix returned invalid service catalog JSON: {"services":[{"serverId":"s"}]})"},
      // A byte-order mark is not white space.
      {200, "\ufeff{\"services\":[]}",
       "Brantix returned invalid service catalog JSON: \ufeff{\"services\":[]}"},
      // The quoted body is its first 1,024 bytes, cut between characters (2 + 340 * 3 bytes).
      {200, "<<" + repeat("中", 600),
       "Brantix returned invalid service catalog JSON: <<" + repeat("中", 340)},
      // Past 4 MiB the reply is not read on: no reply at all.
      {200, R"({"services":[],"pad":")" + std::string(4 * 1024 * 1024, 'x') + "\"}",
       "failed to request service catalog from Brantix"},
  };
  for (const auto& c : cases) {
    // Relies on the good reply being in place: the fixture's default on the first pass, the reset
    // at the end of the loop afterwards. Without a catalog shown first, the later check for empty
    // services would prove nothing.
    ASSERT_TRUE(refresh().success);  // a catalog is shown before the failure
    answer(c.status, c.body);
    const auto response = refresh();
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(response, (RefreshServiceCatalogResponse{false, {}, std::nullopt, c.expected}));
    EXPECT_EQ(state_.writes.back(), "failure");
    EXPECT_TRUE(state_.services.empty());
    EXPECT_EQ(state_.error, c.expected);
    EXPECT_TRUE(sessions_.get().has_value());  // the next refresh tries again
    answer(200, kTwoServices);
  }
}

TEST_F(CatalogRefreshTest, AWrongTokenOrPasswordShowsTheServersStatus) {
  // The token stays right and only the password differs, so the 401 shows that the session's
  // password reaches the server.
  sessions_.set(
      {"s1", "Alpha", "127.0.0.1", static_cast<std::uint16_t>(server_.port()), "tok-1", "wrong"});
  EXPECT_EQ(refresh().error, "Brantix service catalog returned HTTP 401");
}

TEST_F(CatalogRefreshTest, NoReplyInTimeOrNoServerIsARequestFailure) {
  // The reply would come after 3000 ms, so finishing within 2500 ms proves the client gave up by
  // itself instead of waiting for it.
  delay(3000ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh().error, "failed to request service catalog from Brantix");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  // Nothing listens on this port, so the connection itself fails. The message is the same as for a
  // late reply, because the outermost message does not tell the causes apart.
  sessions_.set({"s1", "Alpha", "127.0.0.1",
                 static_cast<std::uint16_t>(lyr::test::unused_tcp_port()), "tok-1", "pw-1"});
  EXPECT_EQ(refresh().error, "failed to request service catalog from Brantix");
  EXPECT_EQ(state_.error, "failed to request service catalog from Brantix");
}

// The head arrived, then the body stalled, broke off, or never ended.
TEST_F(CatalogRefreshTest, WhatFollowsTheHeadDecidesBetweenReadAndRequestFailures) {
  using Then = lyr::test::ReplyScript::Then;
  struct Case {
    lyr::test::ReplyScript script;
    std::string error;
  };
  // The first two replies promise 20 bytes and deliver 0 and 11, which is a read failure. The
  // third gives no length and keeps sending, and that is reported as a request failure although
  // its head arrived too.
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", "", Then::Stall},
       "failed to read Brantix service catalog response"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", "{\"services\"", Then::Close},
       "failed to read Brantix service catalog response"},
      {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(64 * 1024, ' '), Then::Endless},
       "failed to request service catalog from Brantix"},
  };
  for (const auto& c : cases) {
    // A new server for each script, living for one pass, so use_port() must point the session at
    // it before the refresh.
    lyr::test::ScriptedHttpServer server(c.script);
    use_port(server.port());
    EXPECT_EQ(refresh().error, c.error) << c.script.body.substr(0, 20);
    EXPECT_EQ(state_.error, c.error);
  }
}

// Redirects stay on the connected server: the token and password never go to another origin.
TEST_F(CatalogRefreshTest, RedirectsAreFollowedOnlyOnTheSameServer) {
  // Would answer with a valid empty catalog, so a client that followed the redirect here would
  // report success and the error check would fail.
  lyr::test::ScriptedHttpServer other(
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "{}", lyr::test::ReplyScript::Then::Close});
  redirect_to("/api/moved-services");
  const auto followed = refresh();
  EXPECT_TRUE(followed.success) << followed.error.value_or("");
  redirect_to(other.url("/api/services"));
  EXPECT_EQ(refresh().error, "failed to request service catalog from Brantix");
  // The error alone could come from a request that was sent and then rejected; an empty request
  // list shows that the credentials did not leave for this server.
  EXPECT_TRUE(other.requests().empty());
}

// Being disconnected is answered as a success with no services and no time, and the stored session
// is dropped.
TEST_F(CatalogRefreshTest, NotConnectedForgetsTheSessionWithoutARequest) {
  state_.connected = false;
  EXPECT_EQ(refresh(), (RefreshServiceCatalogResponse{true, {}, std::nullopt, std::nullopt}));
  EXPECT_FALSE(sessions_.get().has_value());
  EXPECT_EQ(state_.writes, std::vector<std::string>{"clear"});
  EXPECT_EQ(requests_, 0);
}

// The same answer and the same clear as when disconnected, though here the connected flag is still
// true and only the session is absent.
TEST_F(CatalogRefreshTest, ConnectedWithoutASessionLeavesTheStoreAlone) {
  sessions_.clear();
  EXPECT_EQ(refresh(), (RefreshServiceCatalogResponse{true, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(state_.writes, std::vector<std::string>{"clear"});
  EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace vek
