#include "util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/log_capture.hpp"

namespace lyr {
namespace {

TEST(Log, TargetPrefixAndLevelFilter) {
  test::LogCapture capture;
  const log::Logger logger("lyr::channel::tcp_channel");
  logger.info("connected {}", 7);
  logger.debug("hidden at the default level");
  logger.error("数据异常,长度小于{}", 32);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info lyr::channel::tcp_channel: connected 7");
  EXPECT_EQ(lines[1], "error lyr::channel::tcp_channel: 数据异常,长度小于32");
}

// Text from outside (a peer's device name, a server's error) cannot start a line of its own.
TEST(Log, EveryRecordStaysOneLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"tap from evil\n[2026-01-05][08:03:09][x][INFO] forged",
       "tap from evil\\n[2026-01-05][08:03:09][x][INFO] forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"next line\xc2\x85"
       "c1 csi\xc2\x9b",
       "next line\\u0085c1 csi\\u009b"},
      {"kept: 名前 \xc2\xa0 back\\slash \xc2", "kept: 名前 \xc2\xa0 back\\slash \xc2"},
  };
  test::LogCapture capture;
  const log::Logger logger("lyr::test");
  for (const auto& c : cases) logger.info("{}", c.message);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "info lyr::test: " + cases[i].written);
    EXPECT_EQ(log::escape_controls(cases[i].message), cases[i].written);
  }
}

// The scan looks at eight bytes at a time: a control character is found at every offset, also a
// two-byte C1 control split across two words.
TEST(Log, ControlCharactersAreFoundAtEveryOffset) {
  test::LogCapture capture;
  const log::Logger logger("lyr::test");
  for (std::size_t at = 0; at < 20; ++at) {
    for (const char* control : {"\n", "\xc2\x85"}) {
      std::string message(20, 'a');
      message.insert(at, control);
      logger.info("{}", message);
      std::string expected(20, 'a');
      expected.insert(at, std::string_view(control) == "\n" ? "\\n" : "\\u0085");
      ASSERT_FALSE(capture.lines().empty());
      EXPECT_EQ(capture.lines().back(), "info lyr::test: " + expected) << "at " << at;
    }
  }
}

// A sink that holds its first line for a while, as a slow disk would.
struct SlowSink : spdlog::sinks::base_sink<std::mutex> {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  void sink_it_(const spdlog::details::log_msg&) override {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  }
  void flush_() override {}
};

// Replacing the sinks waits for the lines being written: a capture that has ended (or a log file
// that is being closed) is never written to afterwards, and its last owner is the replacing thread.
TEST(Log, ReplacingTheSinksWaitsForWritesInProgress) {
  auto slow = std::make_shared<SlowSink>();
  auto entered = slow->entered.get_future();
  log::set_sinks({slow});
  std::thread writer([] { log::Logger("lyr::test").warn("slow line"); });
  entered.wait();
  log::reset_sinks();
  EXPECT_TRUE(slow->finished);
  writer.join();
  EXPECT_EQ(slow.use_count(), 1);
}

}  // namespace
}  // namespace lyr
