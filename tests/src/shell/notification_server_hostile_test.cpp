// The local notification server against peers that try to hold or grow it, on a real socket on
// loopback: compressed and endless bodies, heads that never end, idle and dripping connection
// floods, and a stop with slow peers connected. Refused source addresses are in
// notification_server_netns_test.py.
#include <gtest/gtest.h>

#include <future>

#include "raw_peer.hpp"
#include "recording_notifier.hpp"
#include "shell/log_sinks.hpp"
#include "shell/notification_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_runner.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using Shown = test::RecordingNotifier::Shown;
const Shown kTapShown{"拍一拍通知", "desk-2 拍了拍你"};
constexpr std::string_view kTap = R"({"device_name":"desk-2"})";

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::raise_descriptor_limit();
    ASSERT_TRUE(controller_.start().ok());
    port_ = controller_.port();
  }

  lyr::test::LogCapture logs_;
  test::RecordingNotifier notifier_;
  Runtime runtime_;
  HttpServerController controller_{runtime_, notifier_, NotificationServerOptions{"127.0.0.1", 0}};
  int port_ = 0;
};

struct EncodingCase {
  const char* encoding;
  int status;
};

// 841 bytes that a Brotli decoder turns into 1 GiB of zeros.
std::string brotli_bomb() {
  const auto bytes = lyr::test::read_file(std::string(LYR_SOURCE_DIR) +
                                          "/tests/src/shell/fixtures/one-gib-of-zeros.br");
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(HostilePeerTest, EncodedBodiesAreRefusedWithoutDecoding) {
  const std::string bomb = brotli_bomb();
  ASSERT_EQ(bomb.size(), 841u);
  const std::vector<EncodingCase> cases = {
      {"br", 415}, {"gzip", 415}, {"identity, br", 415}, {"BR", 415}, {"x-unknown", 415},
  };
  const long before = test::status_kib("VmRSS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    for (int round = 0; round < 3; ++round) {
      auto sock = test::connect_peer(port_);
      ASSERT_TRUE(sock);
      ASSERT_TRUE(test::send_all(sock.get(), "POST /tap HTTP/1.1\r\nHost: x\r\nContent-Encoding: " +
                                                 std::string(c.encoding) + "\r\nContent-Length: " +
                                                 std::to_string(bomb.size()) + "\r\n\r\n" + bomb));
      std::string head;
      EXPECT_EQ(test::read_status(sock.get(), 10s, &head), c.status);
      EXPECT_EQ(head.find("access-control-allow-origin"), std::string::npos) << head;
    }
  }
  // Decoding even one of them would have taken a GiB.
  EXPECT_LT(test::status_kib("VmRSS") - before, 64 * 1024);
  EXPECT_TRUE(notifier_.shown().empty());

  // Identity is no encoding: read as it is.
  auto sock = test::connect_peer(port_);
  ASSERT_TRUE(test::send_all(
      sock.get(), "POST /tap HTTP/1.1\r\nContent-Encoding: identity\r\nContent-Length: " +
                      std::to_string(kTap.size()) + "\r\n\r\n" + std::string(kTap)));
  EXPECT_EQ(test::read_status(sock.get(), 5s), 200);
  EXPECT_EQ(notifier_.shown(), std::vector<Shown>{kTapShown});
}

TEST_F(HostilePeerTest, ChunkedBodyPastTheCapIsCutOffWhileItStreams) {
  auto sock = test::connect_peer(port_);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(test::send_all(
      sock.get(), "POST /tap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
  const int sock_fd = sock.get();
  // The sender stops at the first refused write, or after 64 MiB.
  auto sent = std::async(std::launch::async, [sock_fd, &chunk] {
    std::size_t total = 0;
    while (total < (64u << 20) && test::send_all(sock_fd, chunk)) total += chunk.size();
    return total;
  });
  EXPECT_EQ(test::read_status(sock.get(), 10s), 413);
  ::shutdown(sock.get(), SHUT_RD);
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  // Past the 64 KiB cap the server reads no more: what the sender got out is what the two
  // socket buffers hold and the short linger drops, far from the 64 MiB it had to send.
  EXPECT_LT(sent.get(), 16u << 20);
  EXPECT_TRUE(notifier_.shown().empty());
}

struct RawCase {
  const char* name;
  std::string request;
  int status;
  bool closes;
};

TEST_F(HostilePeerTest, MalformedAndOversizedRequestsGetTheServersOwnAnswer) {
  const std::string tap(kTap);
  const auto hex = [](std::size_t n) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  const std::vector<RawCase> cases = {
      {"head over its limit", "POST /tap HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       431, true},
      {"content length over the cap", "POST /tap HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413,
       true},
      {"chunked body just past the cap",
       "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
           std::string(0x10001, 'a') + "\r\n0\r\n\r\n",
       413, true},
      {"endless chunk-size line",
       "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(9000, 'a'), 400,
       true},
      {"bad chunk size", "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       true},
      {"transfer coding other than chunked",
       "POST /tap HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, true},
      {"length and chunked together",
       "POST /tap HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, true},
      {"unknown version", "POST /tap HTTP/2.0\r\n\r\n", 400, true},
      {"not http", "\x16\x03\x01\x02\x31\x01\r\n\r\n", 400, true},
      {"chunked tap with trailers",
       "POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"dev\r\n" +
           hex(tap.size() - 5) + "\r\n" + tap.substr(5) + "\r\n0\r\nX-T: 1\r\n\r\n",
       200, false},
      {"HTTP/1.0 closes after its answer",
       "POST /tap HTTP/1.0\r\nContent-Length: " + std::to_string(tap.size()) + "\r\n\r\n" + tap,
       200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = test::connect_peer(port_);
    ASSERT_TRUE(sock);
    ASSERT_TRUE(test::send_all(sock.get(), c.request));
    EXPECT_EQ(test::read_status(sock.get(), 5s), c.status);
    bool closed = false;
    (void)test::read_until_closed(sock.get(), c.closes ? 3000ms : 300ms, &closed);
    EXPECT_EQ(closed, c.closes);
  }
  EXPECT_EQ(notifier_.shown(), (std::vector<Shown>{kTapShown, kTapShown}));
}

TEST_F(HostilePeerTest, PipelinedRequestsAreAnsweredInOrder) {
  const std::string tap(kTap);
  const std::string one =
      "POST /tap HTTP/1.1\r\nContent-Length: " + std::to_string(tap.size()) + "\r\n\r\n" + tap;
  auto sock = test::connect_peer(port_);
  ASSERT_TRUE(test::send_all(sock.get(), one + "OPTIONS /tap HTTP/1.1\r\n\r\n" + one +
                                             "GET /tap HTTP/1.1\r\nConnection: close\r\n\r\n"));
  for (int status : {200, 204, 200, 405}) EXPECT_EQ(test::read_status(sock.get(), 5s), status);
  bool closed = false;
  EXPECT_EQ(test::read_until_closed(sock.get(), 3s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(notifier_.shown(), (std::vector<Shown>{kTapShown, kTapShown}));
}

TEST_F(HostilePeerTest, IdleAndDrippingFloodsLeaveATapAnswered) {
  std::vector<lyr::UniqueFd> idle;
  const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (int i = 0; i < 1000; ++i) {
    auto sock = test::connect_peer(port_, sources[i % 4]);
    if (sock) idle.push_back(std::move(sock));
  }
  test::Drippers drip_here(port_, 32, 500ms, "127.0.0.1");
  test::Drippers drip_there(port_, 32, 500ms, "127.0.0.5");
  EXPECT_GE(idle.size() + drip_here.connected() + drip_there.connected(), 1000u);
  std::this_thread::sleep_for(300ms);

  // The bound is a hang bound: a server whose workers the flood holds would not answer at all.
  EXPECT_EQ(test::post(port_, "/tap", kTap, "127.0.0.1", 5s), 200);
  EXPECT_EQ(notifier_.shown(), std::vector<Shown>{kTapShown});
}

// `count` requests sent in batches on one connection; how many got `status`.
int pipelined(const lyr::UniqueFd& sock, const std::string& request, int count, int status) {
  int got = 0;
  constexpr int kBatch = 100;
  for (int sent = 0; sent < count; sent += kBatch) {
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += request;
    if (!test::send_all(sock.get(), batch)) return got;
    for (int i = 0; i < kBatch; ++i) {
      if (test::read_status(sock.get(), 5s) == status) ++got;
    }
  }
  return got;
}

std::size_t lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// client.log keeps one file that starts over when full: warnings a LAN host can cause at will
// must not push the user's earlier records out.
TEST_F(HostilePeerTest, AFloodOfRefusedRequestsLeavesEarlierLogRecords) {
  controller_.stop();
  HttpServerController dual(runtime_, notifier_, NotificationServerOptions{"::", 0});
  ASSERT_TRUE(dual.start().ok());
  const int port = dual.port();
  auto refused = test::connect_ipv6_loopback(port);
  if (!refused) GTEST_SKIP() << "no IPv6 loopback";
  lyr::test::TempDir logs;
  install_program_logging(logs.path());
  const lyr::log::Logger user_log("vek_desk_client_lib");
  user_log.info("connected to server A before the flood");

  constexpr int kEach = 1000;
  EXPECT_EQ(pipelined(refused, "POST /tap HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kEach, 403),
            kEach);
  EXPECT_EQ(
      pipelined(refused, "POST /private_message HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kEach, 403),
      kEach);
  auto allowed = test::connect_peer(port);  // ::ffff:127.0.0.1 on the dual-stack socket
  ASSERT_TRUE(allowed);
  EXPECT_EQ(pipelined(allowed, "POST /tap HTTP/1.1\r\nContent-Length: 1\r\n\r\n{", kEach, 400),
            kEach);
  dual.stop();  // writes the counts left out
  lyr::log::reset_sinks();

  const std::string log = lyr::test::read_text(logs.path() / "client.log");
  EXPECT_NE(log.find("[vek_desk_client_lib][INFO] connected to server A before the flood\n"),
            std::string::npos)
      << log.substr(0, 500);
  // The first ones as they always read; then one line of each kind with the rest counted.
  const std::string warn = "[vek_desk_client_lib::http_server][WARN] ";
  EXPECT_EQ(lines_with(log, warn + "rejected tap notification from disallowed ip ::1\n"), 5u);
  EXPECT_EQ(
      lines_with(log, warn + "rejected private_message notification from disallowed ip ::1\n"), 5u);
  EXPECT_EQ(lines_with(log, warn + "invalid json payload for /tap: "), 5u);
  for (const char* kind : {"rejected tap notification from disallowed ip",
                           "rejected private_message notification from disallowed ip",
                           "invalid json payload for /tap"}) {
    EXPECT_EQ(lines_with(log, warn + "left out 995 more \"" + kind +
                                  "\" (at most 5 are written every 300 s)\n"),
              1u)
        << kind;
  }
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 40) << log;
}

TEST_F(HostilePeerTest, ANewConnectionPushesOutTheOldestIdleOne) {
  controller_.stop();
  HttpServerController small(runtime_, notifier_,
                             NotificationServerOptions{.host = "127.0.0.1",
                                                       .port = 0,
                                                       .request_timeout = 10s,
                                                       .idle_timeout = 10s,
                                                       .max_connections = 4,
                                                       .max_connections_per_source = 2});
  ASSERT_TRUE(small.start().ok());
  const int port = small.port();
  const auto still_open = [](const lyr::UniqueFd& sock) {
    bool closed = false;
    (void)test::read_until_closed(sock.get(), 200ms, &closed);
    return !closed;
  };

  // Per source: the third connection from one address pushes out that address's oldest.
  auto a1 = test::connect_peer(port, "127.0.0.2");
  auto a2 = test::connect_peer(port, "127.0.0.2");
  std::this_thread::sleep_for(100ms);
  auto a3 = test::connect_peer(port, "127.0.0.2");
  EXPECT_FALSE(still_open(a1));
  EXPECT_TRUE(still_open(a2));
  EXPECT_TRUE(still_open(a3));

  // In all: a request being sent outlasts idle connections, the oldest idle one goes first.
  auto b1 = test::connect_peer(port, "127.0.0.3");
  ASSERT_TRUE(test::send_all(b1.get(), "POST /tap HTTP/1.1\r\n"));
  auto b2 = test::connect_peer(port, "127.0.0.4");
  std::this_thread::sleep_for(100ms);
  auto b3 = test::connect_peer(port, "127.0.0.5");
  EXPECT_FALSE(still_open(a2));
  EXPECT_TRUE(still_open(b1));
  EXPECT_TRUE(still_open(a3));
  EXPECT_TRUE(still_open(b2));

  // A tap still gets in while every place is taken.
  EXPECT_EQ(test::post(port, "/tap", kTap), 200);
  small.stop();
}

TEST_F(HostilePeerTest, StopDrainsARequestInProgressAndDropsDrippersAfterTheDrainTime) {
  test::Drippers drippers(port_, 8, 300ms);
  auto slow = test::connect_peer(port_);
  const std::string tap(kTap);
  ASSERT_TRUE(test::send_all(slow.get(),
                             "POST /tap HTTP/1.1\r\nContent-Length: " + std::to_string(tap.size()) +
                                 "\r\n\r\n" + tap.substr(0, 5)));
  std::this_thread::sleep_for(200ms);

  const auto started = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [this] { controller_.stop(); });
  std::this_thread::sleep_for(300ms);
  // The request in progress may still finish, and is answered.
  ASSERT_TRUE(test::send_all(slow.get(), tap.substr(5)));
  EXPECT_EQ(test::read_status(slow.get(), 5s), 200);
  // The drippers never finish: stop ends them after the drain time instead of waiting on them.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(notifier_.shown(), std::vector<Shown>{kTapShown});
  EXPECT_EQ(controller_.port(), 0);
}

}  // namespace
}  // namespace vek
