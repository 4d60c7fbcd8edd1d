/*
 * Checks a throttle that writes the first few records of an interval, counts the rest and reports
 * the count in one summary line. The summary comes from flush() or from the first record after the
 * interval has passed. Output is read back through LogCapture, including records sent from several
 * threads at once.
 */
#include "util/log_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace lyr {
namespace {

using namespace std::chrono_literals;

const log::Logger kLog("lyr::test");

TEST(LogThrottle, TheFirstOnesAreWrittenTheRestCountedOnce) {
  test::LogCapture capture;
  log::LogThrottle throttle(kLog, log::Level::Warn, "refused", {3, 1h});
  for (int i = 0; i < 10; ++i) throttle.log("refused {}", i);
  // Ten records against a limit of 3 leave 7 for the summary; flushing resets the count, so the
  // second flush writes nothing.
  throttle.flush();
  throttle.flush();  // nothing left out since
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "warning lyr::test: refused 0",
                                 "warning lyr::test: refused 1",
                                 "warning lyr::test: refused 2",
                                 "warning lyr::test: left out 7 more \"refused\" (at most 3 are "
                                 "written every 3600 s)",
                             }));
}

TEST(LogThrottle, ANewIntervalStartsWithTheCountOfTheLastOne) {
  test::LogCapture capture;
  log::LogThrottle throttle(kLog, log::Level::Warn, "refused", {2, 50ms});
  for (int i = 0; i < 5; ++i) throttle.log("first {}", i);
  std::this_thread::sleep_for(100ms);  // past the interval, whatever the load
  throttle.log("second");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("warning lyr::test: left out 3 more \"refused\"", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "warning lyr::test: second");
}

TEST(LogThrottle, RecordsBelowTheLevelAreNeitherWrittenNorCounted) {
  test::LogCapture capture;
  log::LogThrottle throttle(kLog, log::Level::Debug, "chatter", {1, 1h});
  for (int i = 0; i < 3; ++i) throttle.log("chatter {}", i);
  // Debug is below the active level, so no summary appears either, although three records exceed
  // the limit of 1.
  throttle.flush();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogThrottle, EveryRecordFromManyThreadsIsWrittenOrCounted) {
  test::LogCapture capture;
  log::LogThrottle throttle(kLog, log::Level::Warn, "refused", {5, 1h});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) throttle.log("refused");
    });
  }
  for (auto& t : threads) t.join();
  throttle.flush();
  const auto lines = capture.lines();
  // 8 threads times 1000 records is 8000; 5 are written and 7995 go into the sixth line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5].rfind("warning lyr::test: left out 7995 more", 0), 0u) << lines[5];
}

}  // namespace
}  // namespace lyr
