/*
 * Exercises a pollable wake-up descriptor: signal() makes it readable, and one drain() clears it
 * however many signals came before.
 */
#include "util/wake_event.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace lyr {
namespace {

// With the default timeout of 0 this only samples the current state; a timeout or a poll error
// counts as not readable.
bool readable(const WakeEvent& event, int timeout_ms = 0) {
  pollfd pfd{event.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLIN) != 0;
}

WakeEvent make() {
  auto made = WakeEvent::new_();
  EXPECT_TRUE(made.ok()) << made.error().to_string();
  return std::move(made).value();
}

TEST(WakeEvent, SignalsCoalesceUntilOneDrain) {
  const WakeEvent event = make();
  EXPECT_FALSE(readable(event));
  EXPECT_TRUE(event.drain().ok());  // nothing to drain is no error

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(event.signal().ok());
  EXPECT_TRUE(readable(event));
  ASSERT_TRUE(event.drain().ok());
  EXPECT_FALSE(readable(event));

  // Usable again after the drain.
  ASSERT_TRUE(event.signal().ok());
  EXPECT_TRUE(readable(event));
}

TEST(WakeEvent, SignalFromAnotherThreadEndsABlockingWait) {
  const WakeEvent event = make();
  std::thread other([&] { EXPECT_TRUE(event.signal().ok()); });
  // The signal may land before or during the poll; either way the wait ends early, and the full
  // 10000 ms pass only when the wake-up is lost.
  EXPECT_TRUE(readable(event, 10000));
  other.join();
}

TEST(WakeEvent, DescriptorIsNonBlockingAndCloseOnExec) {
  const WakeEvent event = make();
  EXPECT_NE(::fcntl(event.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(event.fd(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace lyr
