// The peer request against a real server on loopback: what goes out, and every kind of answer
// the sender turns into a result.

#include "peer_messages/peer_post.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/local_http_server.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;

// The path of a request chooses the answer: "/403" gives status 403, and "/slow" answers 200 after
// a long wait. The handler also records what arrived, so a test can check both what was sent and
// the result the sender made of it.
class PeerPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Post(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers the recording alone, so seen() is not blocked while a slow request waits
        // below.
        std::lock_guard lock(mutex_);
        seen_ = {req.path, req.body, req.get_header_value("Content-Type")};
      }
      if (req.path == "/slow") {
        // 40 waits of 50 ms make two seconds, twice the one-second limit that post() gives. The
        // flag lets the loop end early at the end of the test.
        for (int i = 0; i < 40 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
      }
      // Apart from "/slow", the path must be a number after the slash, since std::stoi throws on
      // other text.
      res.status = req.path == "/slow" ? 200 : std::stoi(req.path.substr(1));
    });
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    // Set before the server stops, so a handler still in the slow loop leaves at its next check
    // instead of using up its two seconds.
    stopping_ = true;
    server_.stop();
  }

  GenericResult post(const std::string& peer, const std::string& path,
                     const nlohmann::json& body = nlohmann::json::object()) {
    return send_peer_post_to(peer, static_cast<std::uint16_t>(server_.port()), path, body, 1s);
  }

  // The last request the server saw. Handlers run on the server's threads; the socket orders
  // them and the test for the kernel, not for the memory model.
  struct Seen {
    std::string path, body, content_type;
  };
  // Returns a copy made under the lock, so the caller can compare it while handlers go on.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  lyr::test::LocalHttpServer server_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Seen seen_;
};

TEST_F(PeerPostTest, PostsTheBodyAsSortedJson) {
  // The keys are given out of order on purpose: nlohmann::json keeps object keys sorted, so
  // device_name must come before message on the wire.
  const nlohmann::json body{{"message", ""}, {"device_name", "老王的电脑"}};
  EXPECT_EQ(post("127.0.0.1", "/204", body), GenericResult::ok());
  const Seen request = seen();
  EXPECT_EQ(request.path, "/204");
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.body, R"({"device_name":"老王的电脑","message":""})");
}

TEST_F(PeerPostTest, StatusesOutside2xxAreHttpErrors) {
  EXPECT_EQ(post("127.0.0.1", "/200"), GenericResult::ok());
  EXPECT_EQ(post("127.0.0.1", "/400"), GenericResult::failure("HTTP error 400 Bad Request"));
  EXPECT_EQ(post("127.0.0.1", "/403"), GenericResult::failure("HTTP error 403 Forbidden"));
  // A redirect is reported as an error and not followed. 599 has no standard reason phrase, so its
  // message ends after the number.
  EXPECT_EQ(post("127.0.0.1", "/302"), GenericResult::failure("HTTP error 302 Found"));
  EXPECT_EQ(post("127.0.0.1", "/599"), GenericResult::failure("HTTP error 599"));
}

TEST_F(PeerPostTest, NoAnswerInTimeIsARequestTimeout) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post("127.0.0.1", "/slow"), GenericResult::failure("request timeout"));
  // The bound lies between the one-second limit and the two seconds of the slow handler, so
  // waiting for the late answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);
}

// The answer is its head: a body that never ends or never comes is not waited for, and a head
// that never ends is cut off.
TEST(PeerPostAnswer, OnlyTheHeadIsRead) {
  using Then = lyr::test::ReplyScript::Then;
  struct Case {
    const char* name;
    lyr::test::ReplyScript script;
    GenericResult expected;
  };
  const Case cases[] = {
      {"endless body",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(64 * 1024, 'x'), Then::Endless},
       GenericResult::ok()},
      {"head, then nothing",
       {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "", Then::Stall},
       GenericResult::ok()},
      {"a failure status, then a stalled body",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n", "no", Then::Stall},
       GenericResult::failure("HTTP error 403 Forbidden")},
      {"header lines that never end",
       {"HTTP/1.1 200 OK\r\n", "X-Pad: " + std::string(1000, 'p') + "\r\n", Then::Endless},
       GenericResult::failure("reply head larger than 65536 bytes")},
  };
  // The padded header line is 7 + 1000 + 2 = 1009 bytes. With the 17-byte status line, 64 of them
  // make 64593 bytes and still fit; the 65th passes the limit of 65536.
  for (const auto& c : cases) {
    lyr::test::ScriptedHttpServer peer(c.script);
    // The two-second limit is there for a sender that waits for the body: with the stalled or
    // endless replies it would time out instead of giving the expected result.
    EXPECT_EQ(send_peer_post_to("127.0.0.1", static_cast<std::uint16_t>(peer.port()), "/tap",
                                nlohmann::json::object(), 2s),
              c.expected)
        << c.name;
  }
}

TEST_F(PeerPostTest, AddressesThatCannotFormTheUrlOrConnectFail) {
  for (const std::string peer : {"", "127.0.0.1:80/x?", "user@127.0.0.1", "127.0.0.1/evil"}) {
    const auto result = post(peer, "/200");
    EXPECT_FALSE(result.success) << peer;
    EXPECT_TRUE(result.error.has_value() && !result.error->empty()) << peer;
    // The fixture is new for each test and no valid request is sent here, so a recorded path could
    // only come from one of these addresses.
    EXPECT_TRUE(seen().path.empty()) << peer << " reached the server";
  }
  // Nothing listens on this port, so the error must carry the system's own reason for the failed
  // connection.
  const auto refused =
      send_peer_post_to("127.0.0.1", static_cast<std::uint16_t>(lyr::test::unused_tcp_port()),
                        "/tap", nlohmann::json::object(), 1s);
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error->find("Connection refused"), std::string::npos) << *refused.error;
}

}  // namespace
}  // namespace vek
