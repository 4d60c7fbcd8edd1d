/*
 * Checks a queue of fixed capacity through sends that report Sent, Full or Closed and receives
 * that poll, wait until a deadline or wait without one. Each test owns its queues; where a
 * receiver has to wait, a second thread sends or closes after 5 ms and is joined before the queue
 * goes away.
 */
#include "util/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace lyr {
namespace {

using namespace std::chrono_literals;
using Queue = BoundedQueue<std::unique_ptr<int>>;

TEST(BoundedQueue, RefusesWhenFullAndKeepsOrder) {
  Queue q(2);
  EXPECT_EQ(q.try_send(std::make_unique<int>(1)), Queue::SendResult::Sent);
  EXPECT_EQ(q.try_send(std::make_unique<int>(2)), Queue::SendResult::Sent);
  EXPECT_EQ(q.try_send(std::make_unique<int>(3)), Queue::SendResult::Full);
  EXPECT_EQ(**q.try_recv(), 1);
  // Taking out 1 freed one of the two slots, so 4 now fits behind 2.
  EXPECT_EQ(q.try_send(std::make_unique<int>(4)), Queue::SendResult::Sent);
  EXPECT_EQ(**q.try_recv(), 2);
  EXPECT_EQ(**q.try_recv(), 4);
  EXPECT_FALSE(q.try_recv().has_value());
}

TEST(BoundedQueue, TimedReceiveEndsAtTheDeadlineOrWithAnItem) {
  Queue q(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.recv_until(start + 20ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread sender([&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(q.try_send(std::make_unique<int>(7)), Queue::SendResult::Sent);
  });
  // The 5 s are only an upper bound: the item sent after about 5 ms ends the wait.
  auto item = q.recv_until(std::chrono::steady_clock::now() + 5s);
  sender.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 7);
}

// Closing drops what waits and refuses later sends; a blocked receiver wakes with nothing.
TEST(BoundedQueue, CloseDropsWaitingItemsAndRefusesSends) {
  Queue q(4);
  auto kept = std::make_shared<int>(0);
  BoundedQueue<std::shared_ptr<int>> shared(4);
  ASSERT_EQ(shared.try_send(kept), BoundedQueue<std::shared_ptr<int>>::SendResult::Sent);
  shared.close();
  // A count of 1 while the queue still exists shows that close() itself released the copy.
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(shared.try_send(kept), BoundedQueue<std::shared_ptr<int>>::SendResult::Closed);

  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    q.close();
  });
  EXPECT_FALSE(q.recv().has_value());
  closer.join();
}

}  // namespace
}  // namespace lyr
