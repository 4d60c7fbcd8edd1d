// The curl wrapper against a real server on loopback: what goes out, what comes back, and how
// each kind of transport failure is classified.

#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/local_http_server.hpp"

namespace vek::http {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_headers_ = req.headers;
      res.set_header("X-Reply", "yes");
      res.set_content(req.body, "application/json");
    });
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Final", "1");
      res.set_content("done", "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 40 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 30) {
          sink.done();
          return true;
        }
        sink.write("0123456789", 10);
        return true;
      });
    });
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    stopping_ = true;
    server_.stop();
  }

  // The headers of the last echo request. Handlers run on the server's threads; the socket
  // orders them and the test for the kernel, not for the memory model.
  httplib::Headers seen_headers() {
    std::lock_guard lock(mutex_);
    return seen_headers_;
  }

  lyr::test::LocalHttpServer server_;
  std::mutex mutex_;
  httplib::Headers seen_headers_;
  std::atomic<bool> stopping_{false};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  Request request;
  request.method = "POST";
  request.url = server_.url("/echo");
  request.headers = {{"Content-Type", "application/json"}, {"X-Token", "t0k"}};
  request.body = R"({"a":1})";
  request.user_agent = "vek-test/1";
  auto response = perform(request);
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->body, R"({"a":1})");
  EXPECT_EQ(response->head.header("x-REPLY"), "yes");
  EXPECT_EQ(response->head.content_length, 7u);
  const httplib::Headers seen = seen_headers();
  EXPECT_EQ(seen.find("X-Token")->second, "t0k");
  EXPECT_EQ(seen.find("User-Agent")->second, "vek-test/1");
  EXPECT_EQ(seen.count("Expect"), 0u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndTheLastHeadersWin) {
  Request request;
  request.url = server_.url("/moved");
  auto not_followed = perform(request);
  ASSERT_TRUE(not_followed.ok());
  EXPECT_EQ(not_followed->head.status, 302);

  request.follow_redirects = true;
  auto followed = perform(request);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "done");
  EXPECT_EQ(followed->head.header("x-final"), "1");
  EXPECT_FALSE(followed->head.header("location").has_value());
}

TEST_F(HttpClientTest, StreamsChunksAfterTheHeadAndStopsOnACallbackError) {
  Request request;
  request.url = server_.url("/chunks");
  std::vector<std::string> events;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) -> lyr::Status {
    events.push_back("head " + std::to_string(head.status) +
                     (head.content_length ? " sized" : " unsized"));
    return lyr::ok();
  };
  std::string body;
  handler.on_chunk = [&](std::string_view chunk) -> lyr::Status {
    if (events.size() == 1) events.push_back("chunk");
    body.append(chunk);
    return lyr::ok();
  };
  auto head = stream(request, handler);
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 unsized", "chunk"}));
  EXPECT_EQ(body.size(), 30u);

  handler.on_chunk = [](std::string_view) -> lyr::Status { return lyr::Error("disk full"); };
  auto stopped = stream(request, handler);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "disk full");
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  Request slow;
  slow.url = server_.url("/slow");
  slow.timeout = 200ms;
  auto timed_out = perform(slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), lyr::ErrorKind::TimedOut);

  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(lyr::test::unused_tcp_port()) + "/";
  refused.timeout = 5s;
  auto refused_result = perform(refused);
  ASSERT_FALSE(refused_result.ok());
  EXPECT_EQ(refused_result.error().kind(), lyr::ErrorKind::ConnectionRefused);
  EXPECT_NE(refused_result.error().to_string().find("Connection refused"), std::string::npos)
      << refused_result.error().to_string();

  Request bad_url;
  bad_url.url = "http://:46285/tap";
  auto bad = perform(bad_url);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), lyr::ErrorKind::InvalidInput);

  Request file_url;
  file_url.url = "file:///etc/passwd";
  auto file = perform(file_url);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), lyr::ErrorKind::InvalidInput);
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace vek::http
