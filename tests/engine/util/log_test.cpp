#include "util/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lyr
