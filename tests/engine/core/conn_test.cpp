/*
 * Starts the connection's background tasks under each channel policy and counts what they did.
 * Each round gets its own stop manager, scheduler and fixture, stops at once and reads the records
 * after the threads have ended.
 */
#include "core/conn.hpp"

#include <gtest/gtest.h>

#include "tests/engine/handle/maintain/maintain_fixture.hpp"
#include "tests/engine/handle/maintain/recording_callback.hpp"
#include "tests/support/engine_threads.hpp"

namespace lyr::core::conn {
namespace {

using test::SentPacket;

// One policy and whether address checks and hole punching are expected under it.
struct StartCase {
  channel::UseChannelType policy;
  bool address_checks;
  bool punch;
};

TEST(ConnStart, TasksFollowThePolicy) {
  const std::vector<StartCase> cases = {
      {channel::UseChannelType::Relay, false, false},
      {channel::UseChannelType::All, true, true},
      {channel::UseChannelType::P2p, true, true},
  };
  for (const auto& c : cases) {
    auto manager = StopManager::new_([] {});
    auto scheduler = Scheduler::new_(manager);
    ASSERT_TRUE(scheduler.ok());
    test::MaintainFixture f;
    // Shared with the punch callback, which gets its own copy of the pointer.
    auto punch_started = std::make_shared<int>(0);
    ConnParts<test::FakeContext, test::CallbackLog> parts{
        f.context,
        nat::NatTest::new_({"127.0.0.1:3478"}, std::nullopt, std::nullopt, {5000}, 5000, false,
                           nat::PunchModel::All),
        f.device,
        f.peers,
        cipher::Cipher::none(),
        cipher::Cipher::none(),
        handle::BaseConfigInfo{},
        std::make_shared<test::CallbackLog>(),
        c.policy,
        [punch_started](const Scheduler&) { ++*punch_started; }};
    start(*scheduler, std::move(parts));
    // The stop follows the start directly, so only work done without waiting for an interval is
    // counted. Waiting for the threads to go keeps the counts from changing while they are read.
    manager.stop();
    ASSERT_TRUE(manager.wait_timeout(std::chrono::seconds(5)));
    ASSERT_TRUE(test::wait_engine_threads_gone());

    const auto sent = f.sent();
    const auto count = [&](SentPacket::Via via) {
      return std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.via == via; });
    };
    EXPECT_EQ(count(SentPacket::Via::Default), 1) << "the first heartbeat, at once";
    EXPECT_EQ(count(SentPacket::Via::MainUdp), c.address_checks ? 1 : 0)
        << channel::to_string(c.policy);
    EXPECT_EQ(*punch_started, c.punch ? 1 : 0) << channel::to_string(c.policy);
  }
}

}  // namespace
}  // namespace lyr::core::conn
