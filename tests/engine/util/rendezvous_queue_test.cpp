#include "util/rendezvous_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace lyr {
namespace {

using namespace std::chrono_literals;
using Result = RendezvousQueue<int>::SendResult;

// True once `n` receivers block in recv() with nothing promised to them; false after 5 s.
template <class R>
bool wait_for_receivers(const R& receiver, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (receiver.waiting_receivers() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RendezvousQueue, RefusesWithoutAWaitingReceiver) {
  auto ch = rendezvous_channel<int>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  EXPECT_EQ(tx.try_send(1), Result::NoReceiver);
  EXPECT_EQ(rx.waiting_receivers(), 0u);
}

// The worker takes one job, and while it works on it every further job is refused; once it waits
// again the next job is taken.
TEST(RendezvousQueue, RefusesWhileTheReceiverIsBusy) {
  auto ch = rendezvous_channel<int>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> got;
  std::thread worker([&, rx = std::move(rx)]() mutable {
    while (auto job = rx.recv()) {
      got.push_back(*job);
      if (*job == 1) released.wait();
    }
  });

  // The worker is known to wait only through the sender's results: poll them, bounded.
  auto send_when_waiting = [&](int value) {
    for (int i = 0; i < 5000; ++i) {
      if (tx.try_send(value) == Result::Sent) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(send_when_waiting(1));
  EXPECT_EQ(tx.try_send(2), Result::NoReceiver);
  EXPECT_EQ(tx.try_send(3), Result::NoReceiver);
  release.set_value();
  ASSERT_TRUE(send_when_waiting(4));

  { auto gone = std::move(tx); }  // the last sender leaves: the worker ends
  worker.join();
  EXPECT_EQ(got, (std::vector<int>{1, 4}));
}

TEST(RendezvousQueue, ReceiverEndsWhenEverySenderIsGone) {
  auto ch = rendezvous_channel<int>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  std::optional<RendezvousSender<int>> copy(tx);
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  ASSERT_TRUE(wait_for_receivers(rx, 1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "one copy still sends";
  copy.reset();
  EXPECT_FALSE(waiting.get().has_value());
}

TEST(RendezvousQueue, CloseWakesTheReceiverAndRefusesLaterSends) {
  auto ch = rendezvous_channel<int>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  ASSERT_TRUE(wait_for_receivers(rx, 1));
  rx.close();
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_EQ(tx.try_send(1), Result::Closed);
  EXPECT_EQ(rx.waiting_receivers(), 0u);
}

TEST(RendezvousQueue, DroppedReceiverRefusesSends) {
  auto ch = rendezvous_channel<std::shared_ptr<int>>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  { auto gone = std::move(rx); }
  auto item = std::make_shared<int>(5);
  EXPECT_EQ(tx.try_send(item), RendezvousQueue<std::shared_ptr<int>>::SendResult::Closed);
  EXPECT_EQ(item.use_count(), 1) << "the refused copy is destroyed";
}

// An item promised to a receiver is delivered even if the last sender leaves right after.
TEST(RendezvousQueue, HandedItemSurvivesTheSendersLeaving) {
  auto ch = rendezvous_channel<int>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  ASSERT_TRUE(wait_for_receivers(rx, 1));
  ASSERT_EQ(tx.try_send(9), Result::Sent);
  EXPECT_EQ(rx.waiting_receivers(), 0u) << "a promised receiver no longer counts as free";
  { auto gone = std::move(tx); }
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 9);
}

// Many senders racing one receiver: nothing is lost or duplicated, and every refused item was
// refused because the receiver was busy.
TEST(RendezvousQueue, ConcurrentSendersLoseNothing) {
  auto ch = rendezvous_channel<int>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  std::atomic<long> received_sum{0};
  std::atomic<int> received_count{0};
  std::thread worker([&] {
    while (auto job = rx.recv()) {
      received_sum += *job;
      ++received_count;
    }
  });
  ASSERT_TRUE(wait_for_receivers(rx, 1));
  std::atomic<long> sent_sum{0};
  std::atomic<int> sent_count{0};
  {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, copy = tx, t] {
        for (int i = 1; i <= 2000; ++i) {
          const int value = t * 10000 + i;
          const auto r = copy.try_send(value);
          ASSERT_NE(r, Result::Closed);
          if (r == Result::Sent) {
            sent_sum += value;
            ++sent_count;
          }
        }
      });
    }
    for (auto& s : senders) s.join();
  }
  { auto gone = std::move(tx); }
  worker.join();
  EXPECT_GT(sent_count.load(), 0);
  EXPECT_EQ(received_count.load(), sent_count.load());
  EXPECT_EQ(received_sum.load(), sent_sum.load());
}

}  // namespace
}  // namespace lyr
