// The local notification server over real HTTP on loopback (any free port), with a recording
// notifier. Source-address rules from other addresses are in notification_server_netns_test.py.
#include "shell/notification_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "recording_notifier.hpp"
#include "tests/support/log_capture.hpp"
#include "util/unique_fd.hpp"

namespace vek {
namespace {

using Shown = test::RecordingNotifier::Shown;

// A refused connect resets the descriptor, so the returned value tests false and callers assert on
// it before they send. The tests that use it need a raw socket because they send requests that
// stop partway.
lyr::UniqueFd connect_loopback(int port) {
  lyr::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) sock.reset();
  return sock;
}

class NotificationServerTest : public ::testing::Test {
 protected:
  // The options ask for port 0, so the kernel picks a free port and port() is meaningful only
  // after start() has succeeded. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(controller_.start().ok());
    ASSERT_GT(controller_.port(), 0);
  }
  // Each call gives a separate client for the port bound in SetUp. The read time-out turns a
  // missing answer into a failed result instead of a hanging test.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", controller_.port());
    c.set_read_timeout(std::chrono::seconds(5));
    return c;
  }
  // Checks what 200, 204 and 400 answers from the two endpoints have in common: an empty body and
  // the same three headers. The ASSERT stops only this helper when there is no response to
  // dereference; the calling test goes on.
  static void expect_cors(const httplib::Result& res, int status) {
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("access-control-allow-origin"), "*");
    EXPECT_EQ(res->get_header_value("access-control-allow-methods"), "POST, OPTIONS");
    EXPECT_EQ(res->get_header_value("access-control-allow-headers"), "Content-Type");
  }

  // Declaration order matters here: controller_ is built from runtime_ and notifier_, so it comes
  // after them and is destroyed before them. The log capture comes first and therefore spans the
  // life of all three.
  lyr::test::LogCapture logs_;
  test::RecordingNotifier notifier_;
  Runtime runtime_;
  HttpServerController controller_{
      runtime_, notifier_,
      NotificationServerOptions{"127.0.0.1", 0, 1024, std::chrono::seconds(1)}};
};

// The second request asks for a method and a header that the answer does not list, yet expect_cors
// wants the same fixed headers as for the bare request.
TEST_F(NotificationServerTest, PreflightAnswersTheSameWhateverItAsks) {
  auto c = client();
  for (const char* path : {"/tap", "/private_message"}) {
    expect_cors(c.Options(path), 204);
    expect_cors(c.Options(path, {{"Origin", "http://evil.example"},
                                 {"Access-Control-Request-Method", "DELETE"},
                                 {"Access-Control-Request-Headers", "X-Other"}}),
                204);
  }
  EXPECT_TRUE(notifier_.shown().empty());
}

// `shown` holds only the notifications that this one post adds. An empty list can go with 200 as
// well as with 400.
struct PostCase {
  const char* path;
  const char* body;
  int status;
  std::vector<Shown> shown;
};

// For /tap a missing, null or blank name is accepted and shows nothing, while a wrong type, a
// repeated key or unreadable JSON gives 400. /private_message needs both fields to be non-blank.
// An array fills the fields by position. Text is passed on untrimmed, so " laptop-7 " leaves two
// spaces after the title's prefix.
TEST_F(NotificationServerTest, PostBodies) {
  const std::vector<PostCase> cases = {
      {"/tap", R"({"device_name":"desk-2"})", 200, {{"拍一拍通知", "desk-2 拍了拍你"}}},
      {"/tap", R"(["desk-2"])", 200, {{"拍一拍通知", "desk-2 拍了拍你"}}},
      {"/tap", R"({"device_name":"desk-2","x":1})", 200, {{"拍一拍通知", "desk-2 拍了拍你"}}},
      {"/tap", R"({"device_name":" <b>x</b> "})", 200, {{"拍一拍通知", " <b>x</b>  拍了拍你"}}},
      {"/tap", R"({})", 200, {}},
      {"/tap", R"({"device_name":null})", 200, {}},
      {"/tap", R"({"device_name":"   "})", 200, {}},
      {"/tap", R"({"device_name":5})", 400, {}},
      {"/tap", "", 400, {}},
      {"/tap", "not json", 400, {}},
      {"/tap", R"({"device_name":"a","device_name":"b"})", 400, {}},
      {"/private_message",
       R"({"device_name":"laptop-7","message":"hi"})",
       200,
       {{"私信来自 laptop-7", "hi"}}},
      {"/private_message",
       R"({"device_name":" laptop-7 ","message":" 你好 "})",
       200,
       {{"私信来自  laptop-7 ", " 你好 "}}},
      {"/private_message", R"({"device_name":"laptop-7"})", 400, {}},
      {"/private_message", R"({"device_name":"laptop-7","message":null})", 400, {}},
      {"/private_message", R"({"device_name":"laptop-7","message":"\u3000"})", 400, {}},
      {"/private_message", R"({"device_name":"","message":"hi"})", 400, {}},
      {"/private_message", R"({"message":"hi"})", 400, {}},
      {"/private_message", R"(["laptop-7","hi"])", 200, {{"私信来自 laptop-7", "hi"}}},
  };
  auto c = client();
  // The recorder is never cleared between cases, so this marks where the current case's
  // notifications begin. After the first four cases it is 4; the fifth, {}, adds none and its
  // slice from 4 to 4 is empty.
  std::size_t seen = 0;
  for (const auto& pc : cases) {
    SCOPED_TRACE(std::string(pc.path) + " " + pc.body);
    // The Content-Type is not checked: the body is read as JSON whatever it says.
    expect_cors(c.Post(pc.path, pc.body, "text/plain"), pc.status);
    // Read straight after the answer, so the notification has to be recorded before the response
    // is sent. shown() returns a copy, which keeps both iterators in the same vector.
    const auto shown = notifier_.shown();
    EXPECT_EQ(std::vector<Shown>(shown.begin() + static_cast<std::ptrdiff_t>(seen), shown.end()),
              pc.shown);
    seen = shown.size();
  }
  EXPECT_TRUE(logs_.contains("invalid json payload for /tap: "));
  EXPECT_TRUE(logs_.contains("received tap notification from desk-2 (127.0.0.1)"));
  EXPECT_TRUE(logs_.contains("received private_message from laptop-7 (127.0.0.1)"));
}

// The missing CORS header tells the server's own 405 and 404 apart from the endpoints' answers,
// which carry it even on a 400.
TEST_F(NotificationServerTest, OtherMethodsPathsAndOversizedBodiesGetTheServersOwnAnswer) {
  auto c = client();
  auto get = c.Get("/tap");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_FALSE(get->has_header("access-control-allow-origin"));
  auto other = c.Post("/other", R"({"device_name":"x"})", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_FALSE(other->has_header("access-control-allow-origin"));
  // 16 bytes of opening, 2000 letters and 2 bytes of closing make 2018, above the 1024 set in the
  // fixture. The JSON is valid and names a device, so only its size can cause the refusal.
  const std::string big = R"({"device_name":")" + std::string(2000, 'a') + R"("})";
  auto too_big = c.Post("/tap", big, "application/json");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_TRUE(notifier_.shown().empty());
}

TEST_F(NotificationServerTest, FailingNotificationStillAnswers200WithOneWarning) {
  notifier_.fail_with("no notification daemon");
  auto res = client().Post("/tap", R"({"device_name":"desk-2"})", "application/json");
  expect_cors(res, 200);
  // Counted rather than searched for once, because a contains() check would also pass if the
  // warning were logged twice.
  int warnings = 0;
  for (const auto& line : logs_.lines()) {
    if (line.find("failed to show native notification: no notification daemon") !=
        std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// The head promises 40 body bytes and only 5 follow, so the server is left waiting for 35 more.
TEST_F(NotificationServerTest, HalfSentRequestDoesNotHoldTheServerOrItsStop) {
  lyr::UniqueFd sock = connect_loopback(controller_.port());
  ASSERT_TRUE(sock);
  const std::string half = "POST /tap HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"dev";
  ASSERT_EQ(::send(sock.get(), half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));

  // Others are still served meanwhile.
  expect_cors(client().Post("/tap", R"({"device_name":"b"})", "application/json"), 200);

  // The server gives up on the stalled request after its read time-out: it answers with its own
  // rejection (never 200) and closes the connection.
  timeval wait{3, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buf[256];
  const auto started = std::chrono::steady_clock::now();
  ssize_t n = 0;
  // recv returns 0 when the peer closes and -1 when the 3 s socket time-out expires, so the value
  // left in n tells a closed connection from a silent one.
  while ((n = ::recv(sock.get(), buf, sizeof buf, 0)) > 0)
    answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "connection not closed";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
  // The single notification is the one from "b"; the stalled request must not add another.
  EXPECT_EQ(notifier_.shown().size(), 1u);
}

TEST_F(NotificationServerTest, StopWithAStalledClientIsBounded) {
  lyr::UniqueFd sock = connect_loopback(controller_.port());
  ASSERT_TRUE(sock);
  ASSERT_EQ(::send(sock.get(), "POST /tap HTTP/1.1\r\n", 20, 0), 20);
  // Gives the server time to accept the connection and start reading, so that stop() meets a
  // request in progress. The 20 bytes sent are a complete request line without the blank line that
  // ends a head.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  controller_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(controller_.port(), 0);
}

TEST(HttpServerController, StartIsIdempotentStopRestartsAndATakenPortFails) {
  lyr::test::LogCapture logs;
  test::RecordingNotifier notifier;
  Runtime runtime;
  HttpServerController first(runtime, notifier, {"127.0.0.1", 0, 1024, std::chrono::seconds(1)});
  ASSERT_TRUE(first.start().ok());
  const int port = first.port();
  ASSERT_TRUE(first.start().ok());  // already running: nothing bound
  EXPECT_EQ(first.port(), port);
  EXPECT_TRUE(
      logs.contains("info vek_desk_client_lib::http_server: local notification server "
                    "started on 127.0.0.1:" +
                    std::to_string(port)));

  // Asks for the very port that `first` still holds, which makes the bind fail while `first` keeps
  // running.
  HttpServerController second(runtime, notifier,
                              {"127.0.0.1", port, 1024, std::chrono::seconds(1)});
  auto taken = second.start();
  ASSERT_FALSE(taken.ok());
  // message() gives only the outermost text; to_string() adds the system's cause after a colon.
  EXPECT_EQ(taken.error().message(), "failed to bind local notification server");
  EXPECT_EQ(taken.error().to_string(),
            "failed to bind local notification server: Address already in use");

  first.stop();
  first.stop();                      // nothing running: returns at once
  ASSERT_TRUE(second.start().ok());  // idle again after the failure: binds now
  // `first` is stopped by now, so an answer on this port comes from `second`.
  httplib::Client c("127.0.0.1", port);
  auto res = c.Options("/tap");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
}

}  // namespace
}  // namespace vek
