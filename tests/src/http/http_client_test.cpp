// The curl wrapper against a real server on loopback: what goes out, what comes back, and how
// each kind of transport failure is classified.

#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/local_http_server.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vek::http {
namespace {

using namespace std::chrono_literals;

// Each test gets its own server. The handlers run on the server's threads, so the fields they
// share with the test body are guarded by mutex_ or atomic.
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
    s.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_redirect(elsewhere_);
    });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Final", "1");
      res.set_content("done", "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Takes at most 40 x 50 ms = 2 s, far longer than the 200 ms a client waits in the timeout
      // test. Checking stopping_ on each step lets the handler end early.
      for (int i = 0; i < 40 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again until it reports done: it writes 10 bytes at offsets 0, 10
      // and 20 and finishes at 30. The reply is 30 bytes long and carries no Content-Length.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 30) {
          sink.done();
          return true;
        }
        sink.write("0123456789", 10);
        return true;
      });
    });
    // Comes after all the handlers are registered, so no request can meet a half-filled route
    // table.
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    // Set before the stop, so that a /slow handler still in its loop leaves it after at most one
    // more 50 ms sleep instead of running out its 2 s.
    stopping_ = true;
    server_.stop();
  }

  // The headers of the last echo request. Handlers run on the server's threads; the socket
  // orders them and the test for the kernel, not for the memory model.
  httplib::Headers seen_headers() {
    std::lock_guard lock(mutex_);
    return seen_headers_;
  }

  // Declared first and so destroyed last, after the mutex and strings its handlers use. That is
  // why TearDown has to stop it and not leave that to the destructor.
  lyr::test::LocalHttpServer server_;
  std::mutex mutex_;
  std::string elsewhere_;  // where /elsewhere redirects to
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
  // The server sent "X-Reply": header lookup ignores case.
  EXPECT_EQ(response->head.header("x-REPLY"), "yes");
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(response->head.content_length, 7u);
  const httplib::Headers seen = seen_headers();
  EXPECT_EQ(seen.find("X-Token")->second, "t0k");
  EXPECT_EQ(seen.find("User-Agent")->second, "vek-test/1");
  // With an Expect header a client may hold the body back until an interim 100 reply arrives.
  EXPECT_EQ(seen.count("Expect"), 0u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndTheLastHeadersWin) {
  Request request;
  request.url = server_.url("/moved");
  auto not_followed = perform(request);
  ASSERT_TRUE(not_followed.ok());
  // Without follow_redirects the 302 is an ordinary successful reply, not an error.
  EXPECT_EQ(not_followed->head.status, 302);

  // The same request is sent again, so this flag is the only difference between the two results.
  request.follow_redirects = true;
  auto followed = perform(request);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "done");
  EXPECT_EQ(followed->head.header("x-final"), "1");
  // Location came with the 302. Its absence shows that the head holds the final response's headers
  // only and is not a merge of both hops.
  EXPECT_FALSE(followed->head.header("location").has_value());
}

// Two servers run side by side, the fixture's and `other`. Each row redirects from the first one
// and checks both the client's result and whether a request arrived at `other`, since an error
// alone would not prove that the secret stayed home.
TEST_F(HttpClientTest, SameOriginOnlyKeepsASecretHeaderAtItsOrigin) {
  lyr::test::ScriptedHttpServer other({"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "elsewhere",
                                       lyr::test::ReplyScript::Then::Close});
  struct Case {
    std::string target;  // what /elsewhere redirects to
    bool same_origin_only;
    bool reaches_other;
  };
  // The third row keeps the fixture server's port and changes only the host name, so the host is
  // compared as well as the port. The last row repeats the second with the option off.
  const Case cases[] = {
      {"/final", true, false},         // same origin: followed
      {other.url("/x"), true, false},  // another port: refused
      {"http://localhost:" + std::to_string(server_.port()) + "/final", true, false},  // host
      {other.url("/x"), false, true},  // not asked: followed
  };
  for (const auto& c : cases) {
    {
      // Held for this assignment only. The /elsewhere handler takes the same mutex, so keeping it
      // across perform() would block the reply until the 10 s timeout.
      std::lock_guard lock(mutex_);
      elsewhere_ = c.target;
    }
    Request request;
    request.url = server_.url("/elsewhere");
    request.headers = {{"X-Secret", "s3cret"}};
    request.follow_redirects = true;
    request.same_origin_only = c.same_origin_only;
    request.timeout = 10s;
    // `other` lives through all rows and keeps its request list, so a row is judged by growth and
    // not by the total.
    const auto before = other.requests().size();
    auto response = perform(request);
    // In this table a target that starts with '/' stays at the origin and an absolute URL leaves
    // it.
    const bool refused = c.same_origin_only && c.target.front() != '/';
    if (refused) {
      ASSERT_FALSE(response.ok()) << c.target;
      EXPECT_EQ(response.error().kind(), lyr::ErrorKind::Unsupported) << c.target;
    } else {
      ASSERT_TRUE(response.ok()) << c.target << ": " << response.error().to_string();
      EXPECT_EQ(response->head.status, 200);
    }
    const auto reached = other.requests();
    EXPECT_EQ(reached.size() > before, c.reaches_other) << c.target;
    if (c.reaches_other) {
      // With the option off, a header set by the caller travels on to the other origin. Callers
      // that send secrets along redirects have to ask for same_origin_only.
      EXPECT_NE(reached.back().find("X-Secret: s3cret"), std::string::npos);
    }
  }
}

TEST_F(HttpClientTest, StreamsChunksAfterTheHeadAndStopsOnACallbackError) {
  Request request;
  request.url = server_.url("/chunks");
  std::vector<std::string> events;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) -> lyr::Status {
    // Notes whether a length was declared; a chunked reply has none and gives "unsized".
    events.push_back("head " + std::to_string(head.status) +
                     (head.content_length ? " sized" : " unsized"));
    return lyr::ok();
  };
  std::string body;
  handler.on_chunk = [&](std::string_view chunk) -> lyr::Status {
    // True only when the head is the sole event so far. The first chunk is recorded, later ones
    // find two events and are not, because the number of pieces the 30 bytes arrive in is not
    // fixed.
    if (events.size() == 1) events.push_back("chunk");
    body.append(chunk);
    return lyr::ok();
  };
  auto head = stream(request, handler);
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 unsized", "chunk"}));
  EXPECT_EQ(body.size(), 30u);

  // An error returned by the callback ends the transfer and comes back as it is, so the caller
  // sees its own "disk full" and not a general transport error.
  handler.on_chunk = [](std::string_view) -> lyr::Status { return lyr::Error("disk full"); };
  auto stopped = stream(request, handler);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "disk full");
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  Request slow;
  slow.url = server_.url("/slow");
  // Well below the 2 s the handler may take, so the client gives up first.
  slow.timeout = 200ms;
  auto timed_out = perform(slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), lyr::ErrorKind::TimedOut);

  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(lyr::test::unused_tcp_port()) + "/";
  // Only a bound: a loopback port without a listener refuses at once.
  refused.timeout = 5s;
  auto refused_result = perform(refused);
  ASSERT_FALSE(refused_result.ok());
  EXPECT_EQ(refused_result.error().kind(), lyr::ErrorKind::ConnectionRefused);
  // The system's wording must survive in the full text, beside the kind.
  EXPECT_NE(refused_result.error().to_string().find("Connection refused"), std::string::npos)
      << refused_result.error().to_string();

  Request bad_url;
  // A port but no host: the URL itself is at fault, so the kind is InvalidInput and not a
  // connection failure.
  bad_url.url = "http://:46285/tap";
  auto bad = perform(bad_url);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), lyr::ErrorKind::InvalidInput);

  Request file_url;
  // libcurl can be built to read file URLs, so the wrapper has to turn this scheme down for a URL
  // never to open a local file.
  file_url.url = "file:///etc/passwd";
  auto file = perform(file_url);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), lyr::ErrorKind::InvalidInput);
}

// The head goes to on_head when the final response's header block ends, not with the first body
// byte: a reply that stalls or hangs up after its head is told apart from no reply.
TEST(HttpReplyHead, IsHandedOverWhenTheFinalHeaderBlockEnds) {
  using Then = lyr::test::ReplyScript::Then;
  struct Case {
    const char* name;
    lyr::test::ReplyScript script;
    std::vector<std::string> heads;  // what on_head saw: "status content-length x-a"
    bool ok;
  };
  // The first two rows fail after their head was delivered, the last one fails with none. In the
  // interim row the 100 and 103 heads are skipped and "X-A: early" does not leak into the final
  // head; a 204 has no body, so its length is reported as 0 although no Content-Length was sent.
  const Case cases[] = {
      {"head then stall",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A: 1\r\n\r\n", "", Then::Stall},
       {"200 10 1"},
       false},
      {"head, part of the body, hang-up",
       {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 10\r\nX-A: 2\r\n\r\n", "abc", Then::Close},
       {"502 10 2"},
       false},
      {"interim responses first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nX-A: early\r\n\r\n"
        "HTTP/1.1 204 No Content\r\nX-A: 3\r\n\r\n",
        "", Then::Close},
       {"204 0 3"},
       true},
      {"a head cut off inside its header lines",
       {"HTTP/1.1 200 OK\r\nContent-Len", "", Then::Stall},
       {},
       false},
  };
  for (const auto& c : cases) {
    lyr::test::ScriptedHttpServer server(c.script);
    Request request;
    request.url = server.url();
    // A stalled script never finishes its reply, so those rows end by this timeout.
    request.timeout = 1500ms;
    std::vector<std::string> heads;
    StreamHandler handler;
    handler.on_head = [&](const ResponseHead& head) -> lyr::Status {
      // A missing length or header is written as "-", which keeps it apart from a length of 0.
      heads.push_back(std::to_string(head.status) + " " +
                      (head.content_length ? std::to_string(*head.content_length) : "-") + " " +
                      head.header("x-a").value_or("-"));
      return lyr::ok();
    };
    auto result = stream(request, handler);
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    EXPECT_EQ(heads, c.heads) << c.name;
  }
}

// Covers limits hit through a declared length, through counting bytes as they arrive, and in the
// header block, which is bounded even when no body limit is set.
TEST(HttpReplyLimits, TheBodyAndTheHeadAreBounded) {
  using Then = lyr::test::ReplyScript::Then;
  const std::string kilobyte(1024, 'k');
  struct Case {
    const char* name;
    lyr::test::ReplyScript script;
    std::optional<std::uint64_t> max_body;
    bool too_large;
  };
  // The limit is inclusive: 1024 bytes pass under a limit of 1024 and a declared 1025 fails. In
  // the chunked row each chunk is hex 400 = 1024 bytes, so a limit of 64 * 1024 is passed by the
  // 65th chunk.
  const Case cases[] = {
      {"declared length at the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n", kilobyte, Then::Close},
       1024,
       false},
      {"declared length past the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n", kilobyte + "k", Then::Close},
       1024,
       true},
      {"undeclared body that never ends",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kilobyte, Then::Endless},
       1024 * 1024,
       true},
      {"chunked body past the limit",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "400\r\n" + kilobyte + "\r\n",
        Then::Endless},
       64 * 1024,
       true},
      {"header lines that never end",
       {"HTTP/1.1 200 OK\r\n", "X-Pad: " + kilobyte + "\r\n", Then::Endless},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    lyr::test::ScriptedHttpServer server(c.script);
    Request request;
    request.url = server.url();
    request.timeout = 20s;  // a bound on a hang only
    request.max_body_bytes = c.max_body;
    auto result = perform(request);
    if (c.too_large) {
      ASSERT_FALSE(result.ok()) << c.name;
      // An endless reply would also fail by running into the 20 s timeout. Asking for the
      // too-large error proves that the limit ended it.
      EXPECT_TRUE(is_reply_too_large(result.error()))
          << c.name << ": " << result.error().to_string();
    } else {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(result->body.size(), 1024u) << c.name;
    }
  }
}

// curl undoes a transfer coding the server names even though none was asked for: 841 bytes of
// "Transfer-Encoding: br, chunked" stream out as 1 GiB, and a download has no body limit. Such a
// reply is refused before a byte of it is decoded; a Content-Encoding is passed on undecoded.
TEST(HttpReplyCodings, OnlyChunkedIsUndoneAndNothingIsDecompressed) {
  using Then = lyr::test::ReplyScript::Then;
  // gzip of "hello"
  const std::string gzip_hello(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05"
      "\x00\x00\x00",
      25);
  // The chunk size is hexadecimal: 19 is 25, the length of gzip_hello.
  const std::string chunked_gzip = "19\r\n" + gzip_hello + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::optional<std::string> delivered;  // none: refused
  };
  // The refused rows vary the letter case, the spacing and the split over two header lines, so the
  // check has to look at all Transfer-Encoding values together. The last row uses
  // Content-Encoding, where the 25 compressed bytes arrive as sent.
  const Case cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       chunked_gzip, std::nullopt},
      {"upper case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: GZIP,chunked\r\n\r\n", chunked_gzip,
       std::nullopt},
      {"in two header lines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked_gzip, std::nullopt},
      {"deflate", "HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate, chunked\r\n\r\n",
       "2\r\nab\r\n0\r\n\r\n", std::nullopt},
      {"content coding is left as sent",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n", gzip_hello,
       gzip_hello},
  };
  for (const auto& c : cases) {
    lyr::test::ScriptedHttpServer server({c.head, c.body, Then::Close});
    Request request;
    request.url = server.url();
    request.timeout = 20s;  // a bound on a hang only
    std::string delivered;
    StreamHandler handler;
    // No on_head is set here; stream() works with a chunk callback alone.
    handler.on_chunk = [&delivered](std::string_view chunk) -> lyr::Status {
      delivered.append(chunk);
      return lyr::ok();
    };
    auto result = stream(request, handler);
    if (c.delivered) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(delivered, *c.delivered) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name << " delivered " << delivered.size() << " bytes";
      EXPECT_EQ(result.error().kind(), lyr::ErrorKind::Unsupported) << c.name;
      // The error kind alone would not show this: the refusal must come before the callback has
      // received anything.
      EXPECT_EQ(delivered, "") << c.name;
    }
  }
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  // An unknown code gives an empty phrase, so a caller that prints it needs a text of its own for
  // that case.
  EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace vek::http
