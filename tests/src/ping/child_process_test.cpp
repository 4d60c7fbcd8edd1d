// The child-process runner the ping measurement stands on: output capture, the fixed
// environment, no inherited descriptors, and a child past its deadline killed and reaped.

#include "ping/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ping/ping.hpp"

namespace vek::ping {
namespace {

using namespace std::chrono_literals;

auto in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

TEST(RunProcess, CapturesBothStreamsTheExitStatusAndOnlyTheGivenEnvironment) {
  auto output =
      run_process({"/bin/sh", "-c", "echo out; echo err >&2; echo \"[$LC_ALL][$HOME]\"; exit 3"},
                  {"LC_ALL=C"}, in(5000ms));
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->stdout_bytes, "out\n[C][]\n");
  EXPECT_EQ(output->stderr_bytes, "err\n");
  EXPECT_TRUE(WIFEXITED(output->wait_status));
  EXPECT_EQ(WEXITSTATUS(output->wait_status), 3);
  EXPECT_FALSE(output->exited_with_zero());
}

// Descriptors this process holds without close-on-exec (inherited from whoever started the
// test); any other descriptor in the child would be a leak of the runner's own.
std::set<int> inheritable_descriptors() {
  std::set<int> fds{0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

TEST(RunProcess, TheChildInheritsNoDescriptorOfTheRunner) {
  const auto expected = inheritable_descriptors();
  auto output = run_process({"/bin/ls", "/proc/self/fd"}, {}, in(5000ms));
  ASSERT_TRUE(output.ok());
  std::istringstream lines(output->stdout_bytes);
  std::vector<int> extra;
  for (std::string line; std::getline(lines, line);) {
    if (!expected.contains(std::stoi(line))) extra.push_back(std::stoi(line));
  }
  // Only the descriptor ls opened itself to read the folder.
  EXPECT_EQ(extra.size(), 1u);
}

TEST(RunProcess, AChildPastItsDeadlineIsKilledAndReaped) {
  const auto started = std::chrono::steady_clock::now();
  // The child prints its pid, then sleeps far past the deadline.
  auto output = run_process({"/bin/sh", "-c", "echo $$; exec sleep 30"}, {}, in(300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind(), lyr::ErrorKind::TimedOut);
  EXPECT_LT(took, 5s);
  // No child of this process is left, running or as a zombie.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, RefusesARelativeProgramAndReportsAMissingOne) {
  auto relative = run_process({"ping", "-c", "1", "127.0.0.1"}, {}, in(1000ms));
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().kind(), lyr::ErrorKind::InvalidInput);
  auto missing = run_process({"/nonexistent/ping"}, {}, in(1000ms));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().kind(), lyr::ErrorKind::TimedOut);
}

TEST(PingHost, PassesTheSecondsMeaningOfTheWaitAndTheHostAsOneArgument) {
  EXPECT_EQ(ping_args("10.0.0.1; reboot"),
            (std::vector<std::string>{"-c", "1", "-W", "3", "10.0.0.1; reboot"}));
}

TEST(PingHost, RefusesAnOptionLookingHostWithoutRunningAnything) {
  // A program that would leave a trace if it ran.
  const std::vector<std::string> hosts{"-f", "--help", std::string("10.0.0.1\0-f", 11)};
  for (const auto& host : hosts) {
    const auto response = ping_host_with("/bin/touch", host, 1000ms);
    EXPECT_FALSE(response.success);
    EXPECT_FALSE(response.timeout);
    EXPECT_FALSE(response.ping.has_value());
    EXPECT_EQ(response.error, "failed to execute ping for " + host);
  }
}

TEST(PingHost, OutcomesOfTheProcessItself) {
  const auto missing = ping_host_with("/nonexistent/ping", "10.0.0.1", 1000ms);
  EXPECT_EQ(missing,
            (PingResponse{false, std::nullopt, "failed to execute ping for 10.0.0.1", false}));

  // A "ping" that never ends: the limit gives a time-out.
  char folder[] = "/tmp/cl-ping-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/hang";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  ::chmod(script.c_str(), 0700);
  const auto hung = ping_host_with(script, "10.0.0.1", 300ms);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(hung, (PingResponse{false, std::nullopt, "timeout", true}));
}

TEST(PingHost, TheSystemPingIsFoundByFullPath) {
  ASSERT_FALSE(ping_program().empty()) << "iputils-ping is not installed";
  EXPECT_EQ(ping_program().front(), '/');
  // An empty host goes to ping unchanged; ping says it cannot resolve it.
  const auto empty = ping_host("");
  EXPECT_EQ(empty, (PingResponse{false, std::nullopt, "host unreachable", false}));
}

}  // namespace
}  // namespace vek::ping
