/*
 * Checks how an IPv4 mask becomes a prefix length, and how add_route_with turns a destination, a
 * mask and a device name into one run of an external program. The fixture writes a small shell
 * script into its own temporary folder, and the tests pass that script's path where the real `ip`
 * would go. Standard output is captured around each call, because the printed command line is
 * itself checked or must stay out of the test's own output.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/tun_device.hpp"

namespace lyr::platform {
namespace {

Ipv4Addr ip(const char* text) {
  return *Ipv4Addr::parse(text);
}

TEST(PrefixLength, ContiguousMasksOnly) {
  struct Case {
    const char* mask;
    std::optional<int> prefix;
  } cases[] = {
      {"255.255.255.255", 32}, {"255.255.255.0", 24},   {"240.0.0.0", 4},    {"128.0.0.0", 1},
      {"0.0.0.0", 0},          {"255.255.254.0", 23},   {"255.0.255.0", {}}, {"0.255.255.255", {}},
      {"255.255.255.254", 31}, {"255.255.255.253", {}}, {"127.0.0.0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::prefix_length(ip(c.mask)), c.prefix) << c.mask;
}

// A stand-in for `ip` that prints its arguments, one per line, and fails with what it is told.
class FakeIp : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array.
    char dir_template[] = "/tmp/lyr-fake-ip-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& body) {
    const std::string path = dir_ + "/ip";
    // The temporary stream closes at the end of this statement, so the script is whole before it
    // is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  std::string dir_;
};

TEST_F(FakeIp, RunsIpRouteAddWithPrefixAndPrintsTheCommand) {
  struct Case {
    const char* dest;
    const char* mask;
    const char* cmd;
  } cases[] = {
      {"255.255.255.255", "255.255.255.255", "ip route add 255.255.255.255/32 dev lyrtun0"},
      {"224.0.0.0", "240.0.0.0", "ip route add 224.0.0.0/4 dev lyrtun0"},
      {"172.23.9.77", "255.255.255.0", "ip route add 172.23.9.0/24 dev lyrtun0"},
      {"198.18.3.3", "0.0.0.0", "ip route add 0.0.0.0/0 dev lyrtun0"},
  };
  // Succeeds only when called with exactly the five expected arguments.
  const std::string fake = script(R"([ $# -eq 5 ] && [ "$1 $2" = "route add" ] && [ "$4" = dev ])");
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto st = detail::add_route_with(fake, "lyrtun0", ip(c.dest), ip(c.mask));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st) << st.error().to_string();
    EXPECT_EQ(printed, std::string("exe cmd: ") + c.cmd + "\n");
  }
}

TEST_F(FakeIp, NonZeroExitReportsCommandStatusAndOutput) {
  const std::string fake =
      script(R"(echo "args=$#"; printf 'RTNETLINK answers: "File exists"\n' >&2; exit 2)");
  ::testing::internal::CaptureStdout();
  // A name with shell syntax stays one argument.
  auto st = detail::add_route_with(fake, "x y;z", ip("172.23.9.0"), ip("255.255.255.0"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  // args=5 shows that the device name arrived as one argument; split at its space, it would make
  // 6.
  EXPECT_EQ(st.error().message(),
            "cmd=ip route add 172.23.9.0/24 dev x y;z,out=Output { status: exit status: 2, "
            "stdout: \"args=5\\n\", stderr: \"RTNETLINK answers: \\\"File exists\\\"\\n\" }");
}

TEST_F(FakeIp, ProgramThatCannotStartFailsWithExecError) {
  ::testing::internal::CaptureStdout();
  auto st = detail::add_route_with(dir_ + "/missing-ip", "lyrtun0", ip("172.23.9.0"),
                                   ip("255.255.255.0"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sh exec error!");
  EXPECT_NE(st.error().to_string().find("missing-ip"), std::string::npos);
}

TEST_F(FakeIp, NonPrefixMaskIsRefusedBeforeAnythingRuns) {
  // The script's only act is to make this file, so its absence shows that the script never ran.
  const std::string marker = dir_ + "/ran";
  const std::string fake = script("touch " + marker);
  ::testing::internal::CaptureStdout();
  auto st = detail::add_route_with(fake, "lyrtun0", ip("172.23.0.0"), ip("255.0.255.0"));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace lyr::platform
