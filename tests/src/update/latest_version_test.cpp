// The latest-version request against servers on loopback that misbehave after their head, send
// too much, or redirect elsewhere: each ends in the check's own error text, and the machine code
// reaches no other origin.

#include "update/latest_version.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "tests/support/local_http_server.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vek::update {
namespace {

using namespace std::chrono_literals;
using Then = lyr::test::ReplyScript::Then;

// A complete, valid answer shared by both tests. The first test also cuts it to 20 bytes or puts a
// byte-order mark in front, so those cases fail for that change alone.
const std::string kReply =
    R"({"code":10000,"message":"ok","data":{"latest_version":"0.3.2","download_url":"u"}})";

// Success maps to the empty string, so one comparison covers both outcomes: a case that expects ""
// fails with the actual error text in the log.
std::string error_of(const lyr::Result<LatestVersion>& result) {
  return result.ok() ? "" : result.error().message();
}

TEST(LatestVersionRequest, WhatTheServerSendsDecidesTheError) {
  // Valid JSON whose padding alone is 4 * 1024 * 1024 = 4194304 bytes, so the text around it takes
  // the body past 4 MiB. The version and URL come first and are well formed, which leaves the size
  // as the only ground for an error.
  const std::string big = R"({"data":{"latest_version":"0.3.2","download_url":"u"},"pad":")" +
                          std::string(4 * 1024 * 1024, 'x') + "\"}";
  struct Case {
    const char* name;
    lyr::test::ReplyScript script;
    std::string error;  // empty: the version is read
  };
  const Case cases[] = {
      {"whole reply",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kReply.size()) + "\r\n\r\n", kReply,
        Then::Close},
       ""},
      {"head, then nothing",
       {"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n", "", Then::Stall},
       "failed to parse latest version response"},
      {"head, part of the body, hang-up",
       {"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n", kReply.substr(0, 20), Then::Close},
       "failed to parse latest version response"},
      {"a failure status, then nothing",
       {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 90\r\n\r\n", "", Then::Stall},
       "latest version request failed"},
      {"byte-order mark before the JSON",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "\xEF\xBB\xBF" + kReply, Then::Close},
       "failed to parse latest version response"},
      {"a declared body past 4 MiB",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", big,
        Then::Close},
       "failed to request latest version"},
      {"an undeclared body past 4 MiB",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", big, Then::Close},
       "failed to request latest version"},
  };
  for (const auto& c : cases) {
    // A new server for each case, since a script describes one fixed behaviour.
    lyr::test::ScriptedHttpServer server(c.script);
    // The limit of 1500 ms is what ends the two stalled cases. Their head has already arrived by
    // then, so the expected text depends on the status: a parse error after 200, a failed request
    // after 503.
    const auto result = fetch_latest_version(server.url(""), "macos", "c0ffee", 1500ms);
    EXPECT_EQ(error_of(result), c.error) << c.name;
    if (result.ok()) {
      EXPECT_EQ(result->latest_version, "0.3.2");
    }
  }
}

// The request carries the machine code: a redirect is followed only to the same scheme, host and
// port.
TEST(LatestVersionRequest, RedirectsKeepTheMachineCodeAtItsOrigin) {
  // This server would answer with a good reply. If a redirect to it were followed, the check would
  // succeed and the expected error below would be missing.
  lyr::test::ScriptedHttpServer other(
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kReply.size()) + "\r\n\r\n", kReply,
       Then::Close});
  std::mutex mutex;  // the server's thread and the test's
  // Read by the handler at each request, so one running server can redirect to a different place
  // in every round.
  std::string target;
  std::string seen_code;
  lyr::test::LocalHttpServer server;
  server.server().Get("/latest-version", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_redirect(target);
  });
  server.server().Get("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen_code = req.get_header_value("X-Machine-Code");
    res.set_content(kReply, "application/json");
  });
  ASSERT_TRUE(server.start());
  const auto redirect_to = [&](std::string location) {
    std::lock_guard lock(mutex);
    target = std::move(location);
    // Forgets the code seen in the previous round. Without this the "c0ffee" of the allowed
    // redirect would still be there when the refused ones expect an empty string.
    seen_code.clear();
  };
  // Returns a copy made under the lock, so the comparison runs without holding the mutex the
  // handlers need.
  const auto code_seen = [&] {
    std::lock_guard lock(mutex);
    return seen_code;
  };

  // A path without a host stays at the same origin, so the request is repeated there and still
  // carries the header.
  redirect_to("/moved");
  EXPECT_EQ(error_of(fetch_latest_version(server.url(), "macos", "c0ffee", 5s)), "");
  EXPECT_EQ(code_seen(), "c0ffee");

  // The first target is another server on its own port. The second reaches the same port under the
  // name localhost, so a comparison of ports alone would let it through.
  for (const std::string& elsewhere :
       {other.url("/moved"), "http://localhost:" + std::to_string(server.port()) + "/moved"}) {
    redirect_to(elsewhere);
    EXPECT_EQ(error_of(fetch_latest_version(server.url(), "macos", "c0ffee", 5s)),
              "failed to request latest version")
        << elsewhere;
    EXPECT_EQ(code_seen(), "") << elsewhere;
  }
  // Stricter than looking for the header: not even a request without the machine code may arrive
  // here.
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace vek::update
