// The system ping against real hosts: two network namespaces joined by a veth pair; the test
// thread enters the first, so the ping it starts runs there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ping/ping.hpp"
#include "util/process.hpp"

namespace vek::ping {
namespace {

using namespace std::chrono_literals;

// Tries the usual install places in order and gives the first one this process may execute. Null
// means none was found; SetUp turns that into a skip.
const char* ip_program() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return nullptr;
}

// Runs one ip command and reports true only if the process could be run and ended with success.
// The program path goes in front of the arguments, so ip_program() must not be null here; SetUp
// checks that first.
bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), ip_program());
  lyr::ProcessOptions options;
  options.environment.emplace();
  // Bounds each command, so a stuck ip fails its ASSERT_TRUE and does not hang the suite.
  options.deadline = std::chrono::steady_clock::now() + 10s;
  auto output = lyr::run_process(args, options);
  return output.ok() && output->success();
}

class PingNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ip_program() == nullptr) GTEST_SKIP() << "needs root and ip";
    // The process id keeps the names of test runs going on side by side apart. It also keeps the
    // interface names short: Linux allows 15 characters, and "clpa" with a seven-digit id takes
    // 11.
    const std::string id = std::to_string(::getpid());
    near_ = "cl-pa-" + id;
    far_ = "cl-pb-" + id;
    ASSERT_TRUE(ip({"netns", "add", near_}));
    ASSERT_TRUE(ip({"netns", "add", far_}));
    // Stays false when SetUp skips, so TearDown, which still runs then, deletes nothing.
    made_ = true;
    const std::string veth_near = "clpa" + id, veth_far = "clpb" + id;
    // Creates both ends in one step, with the peer placed straight into the far namespace.
    ASSERT_TRUE(ip({"-n", near_, "link", "add", veth_near, "type", "veth", "peer", "name", veth_far,
                    "netns", far_}));
    ASSERT_TRUE(ip({"-n", near_, "addr", "add", "198.18.77.1/24", "dev", veth_near}));
    ASSERT_TRUE(ip({"-n", far_, "addr", "add", "198.18.77.2/24", "dev", veth_far}));
    for (const auto* ns : {&near_, &far_}) {
      ASSERT_TRUE(ip({"-n", *ns, "link", "set", "lo", "up"}));
    }
    // A veth end has a carrier only once its peer is up too, so both ends must be raised before a
    // ping can cross.
    ASSERT_TRUE(ip({"-n", near_, "link", "set", veth_near, "up"}));
    ASSERT_TRUE(ip({"-n", far_, "link", "set", veth_far, "up"}));
  }
  void TearDown() override {
    if (!made_) return;
    // Deleting a namespace also removes the veth end inside it, and with it the pair.
    ip({"netns", "del", near_});
    ip({"netns", "del", far_});
  }

  // Runs ping_host on a thread that lives in the near namespace.
  PingResponse ping_from_near(const std::string& host) {
    PingResponse response;
    // setns moves only the calling thread, and a child process starts in the namespace of the
    // thread that starts it. A short-lived thread therefore keeps the test's own thread where it
    // was.
    std::thread worker([&] {
      const int fd = ::open(("/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        response.error = "setns failed";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      response = ping_host(host);
    });
    // The worker writes response by reference, so it must have ended before the value is read.
    worker.join();
    return response;
  }

  std::string near_, far_;
  bool made_ = false;
};

TEST_F(PingNetnsTest, AHostThatAnswersGivesItsLatency) {
  const auto response = ping_from_near("198.18.77.2");
  EXPECT_TRUE(response.success) << response.error.value_or("");
  ASSERT_TRUE(response.ping.has_value());
  EXPECT_LT(*response.ping, 1000u);
  EXPECT_FALSE(response.error.has_value());
  EXPECT_FALSE(response.timeout);
}

TEST_F(PingNetnsTest, AnAddressNothingAnswersIsATimeoutWithinTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  const auto response = ping_from_near("198.18.77.3");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response, (PingResponse{false, std::nullopt, "timeout", true}));
  EXPECT_LT(took, 6s);
}

// The near namespace has only the route of its own /24 and no default route, so this address has
// nowhere to go and ping fails without waiting.
TEST_F(PingNetnsTest, AnAddressWithoutARouteIsUnreachable) {
  const auto response = ping_from_near("172.23.200.1");
  EXPECT_EQ(response, (PingResponse{false, std::nullopt, "host unreachable", false}));
}

}  // namespace
}  // namespace vek::ping
