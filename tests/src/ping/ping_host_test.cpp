// Pinging a host through the system ping: the arguments it gets, the hosts it refuses, and the
// outcomes of the process itself.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ping/ping.hpp"

namespace vek::ping {
namespace {

using namespace std::chrono_literals;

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
