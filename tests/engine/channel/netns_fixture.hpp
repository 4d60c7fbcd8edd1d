#pragma once
// A test fixture owning a namespace of its own with its loopback up; the test body runs inside it
// through inside(). Base is ::testing::Test or a ::testing::TestWithParam.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "test_netns.hpp"

namespace lyr::test {

template <class Base = ::testing::Test>
class NetnsFixture : public Base {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    ns_ = std::make_unique<TestNetns>();
    ASSERT_TRUE(ns_->ok()) << "ip netns add " << ns_->name() << " failed";
    ASSERT_EQ(ns_->ip({"link", "set", "lo", "up"}), 0);
  }

  void inside(const std::function<void()>& body) const {
    ASSERT_TRUE(ns_->run_inside(body)) << "setns into " << ns_->name() << " failed";
  }

  std::unique_ptr<TestNetns> ns_;
};

}  // namespace lyr::test
