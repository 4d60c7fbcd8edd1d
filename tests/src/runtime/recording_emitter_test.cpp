/*
 * Checks that a recording emitter keeps events in the order they were emitted on another thread,
 * and that a test can wait until an event name has been seen a given number of times.
 */
#include "runtime/testing/recording_emitter.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vek::testing {
namespace {

TEST(RecordingEmitter, KeepsEventsInOrderAndWaitsForACount) {
  RecordingEmitter emitter;
  EventEmitter& sink = emitter;
  std::thread producer([&] {
    sink.emit("a", {{"n", 1}});
    sink.emit("b", nullptr);
    sink.emit("a", {{"n", 2}});
  });
  EXPECT_TRUE(emitter.wait_for_count("a", 2, std::chrono::seconds(5)));
  producer.join();
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "b");
  EXPECT_EQ(emitter.payloads("a")[1]["n"], 2);
  // Only one "b" was emitted, so this wait runs out and gives false.
  EXPECT_FALSE(emitter.wait_for_count("b", 2, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace vek::testing
