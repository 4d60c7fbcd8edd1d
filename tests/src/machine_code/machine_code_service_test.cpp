/*
 * Checks how the machine code service runs a generator, caches its first success and turns
 * failures into error results. The tests pass in lambdas, and several count their runs to show
 * when the cache answered instead. Copies of a service share one cache, and a failure is not
 * stored, so a later call tries again. Given a runtime, the service depends on it still accepting
 * work: an exception in the generator and a job dropped after shutdown end in the same join
 * failure.
 */
#include "machine_code/machine_code_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vek {
namespace {

const std::string kCode(64, 'a');

TEST(MachineCodeService, CachesTheFirstSuccessOnly) {
  std::atomic<int> runs{0};
  std::atomic<bool> fail{true};
  MachineCodeService service([&]() -> lyr::Result<std::string> {
    ++runs;
    if (fail) return lyr::Error("machine information is empty");
    return kCode;
  });
  const MachineCodeService copy = service;

  auto failed = service.get_or_generate();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "machine information is empty");
  EXPECT_FALSE(service.cached().has_value());

  fail = false;
  auto code = copy.get_or_generate();  // a copy reaches the same cache
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, kCode);
  // One failed run and one successful run; the three calls below must leave the count at two.
  EXPECT_EQ(runs, 2);

  fail = true;  // cached now: the generator is not asked again
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*service.get_or_generate(), kCode);
  EXPECT_EQ(runs, 2);
}

TEST(MachineCodeService, ConcurrentFirstCallsAgree) {
  std::atomic<int> runs{0};
  MachineCodeService service([&]() -> lyr::Result<std::string> {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return kCode;
  });
  std::vector<std::string> results(4);
  {
    // The jthreads join at the end of this block, so the results are complete before they are
    // compared. Each thread writes its own element, and the vector does not grow meanwhile.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = *service.get_or_generate(); });
  }
  for (const auto& r : results) EXPECT_EQ(r, kCode);
  // Not exactly one: calls that arrive before the first result is cached may each run the
  // generator.
  EXPECT_GE(runs, 1);
  EXPECT_EQ(service.cached(), kCode);
}

TEST(MachineCodeService, AGeneratorThatThrowsIsAJoinFailure) {
  MachineCodeService service(
      []() -> lyr::Result<std::string> { throw std::runtime_error("worker died"); });
  auto result = service.get_or_generate();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "machine code task join failed");
  // The thrown text survives as the root cause below the general message.
  EXPECT_EQ(result.error().root_cause(), "worker died");
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

TEST(MachineCodeService, OnTheRunTimesBlockingPool) {
  Runtime runtime;
  std::atomic<int> runs{0};
  MachineCodeService service(
      [&]() -> lyr::Result<std::string> {
        ++runs;
        return kCode;
      },
      &runtime);
  EXPECT_EQ(*service.get_or_generate(), kCode);
  EXPECT_EQ(*service.get_or_generate(), kCode);
  EXPECT_EQ(runs, 1);

  MachineCodeService throwing(
      []() -> lyr::Result<std::string> { throw std::runtime_error("worker died"); }, &runtime);
  EXPECT_EQ(throwing.get_or_generate().error().message(), "machine code task join failed");

  runtime.shutdown();  // a job that never runs is a join failure too
  // Built after the shutdown, so its job cannot run, although the generator itself would succeed.
  MachineCodeService late([]() -> lyr::Result<std::string> { return kCode; }, &runtime);
  auto result = late.get_or_generate();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "machine code task join failed");
  EXPECT_FALSE(late.cached().has_value());
}

}  // namespace
}  // namespace vek
