/*
 * Checks the state word through which a listener learns why it was woken: a pending hand-over or a
 * stop. The fixture ties a Waker to a Poller, so a case can change the state and then wait for the
 * wake. After set_pending() the cases call wake() themselves, while stop() brings its own wake.
 * Stop outranks pending, whichever came first.
 */
#include "channel/accept_notify.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lyr::channel {
namespace {

struct Notifier : ::testing::Test {
  void SetUp() override {
    auto p = Poller::new_();
    ASSERT_TRUE(p.ok());
    poller = std::make_unique<Poller>(std::move(p).value());
    auto w = Waker::new_(*poller);
    ASSERT_TRUE(w.ok());
    notify = AcceptNotify::new_(std::move(w).value());
    events.reserve(4);
  }

  // Exactly one event with the waker's token counts; the time limit keeps a lost wake from hanging
  // the run.
  bool woken() {
    return poller->wait(events, 10000).ok() && events.size() == 1 &&
           events[0].token == Waker::kToken;
  }

  std::unique_ptr<Poller> poller;
  std::optional<AcceptNotify> notify;
  std::vector<PollEvent> events;
};

TEST_F(Notifier, PendingFlagIsSetAndTakenOnce) {
  AcceptNotifyInner& n = **notify;
  EXPECT_EQ(n.state(), 0u);
  EXPECT_FALSE(n.is_stop());
  EXPECT_FALSE(n.take_pending());

  n.set_pending();
  EXPECT_EQ(n.state(), AcceptNotifyInner::kPending);
  EXPECT_FALSE(n.is_stop());
  ASSERT_TRUE(n.wake().ok());
  EXPECT_TRUE(woken());
  EXPECT_TRUE(n.take_pending());
  EXPECT_EQ(n.state(), 0u);
  EXPECT_FALSE(n.take_pending());
}

TEST_F(Notifier, StopReplacesAPendingHandOver) {
  AcceptNotifyInner& n = **notify;
  n.set_pending();
  ASSERT_TRUE(n.stop().ok());
  EXPECT_EQ(n.state(), AcceptNotifyInner::kStop);
  EXPECT_TRUE(n.is_stop());
  EXPECT_FALSE(n.take_pending());
  EXPECT_TRUE(woken());

  // A hand-over queued after the stop does not hide it.
  n.set_pending();
  EXPECT_TRUE(n.is_stop());
}

TEST_F(Notifier, StopFromAnotherThreadReachesTheListener) {
  const AcceptNotify copy = *notify;
  std::thread stopper([copy] { ASSERT_TRUE(copy->stop().ok()); });
  EXPECT_TRUE(woken());
  stopper.join();
  EXPECT_TRUE((*notify)->is_stop());
}

}  // namespace
}  // namespace lyr::channel
