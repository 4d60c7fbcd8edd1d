#include "platform/linux/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

namespace lyr::platform {
namespace {

void expect_no_child_left() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was not reaped";
}

TEST(RunCommand, CapturesBothStreamsAndTheStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool success;
    std::string status;
    std::string out;
    std::string err;
  } cases[] = {
      {"streams kept apart",
       {"/bin/sh", "-c", "printf 'one\\n'; printf 'two' >&2; printf 'three'; exit 3"},
       false,
       "exit status: 3",
       "one\nthree",
       "two"},
      {"success", {"/bin/true"}, true, "exit status: 0", "", ""},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, false, "signal: 9", "", ""},
      {"standard input is empty", {"/bin/cat"}, true, "exit status: 0", "", ""},
      {"arguments reach the program verbatim, no shell in between",
       {"/bin/echo", "$(id)", "a b;c", "|", "`x`"},
       true,
       "exit status: 0",
       "$(id) a b;c | `x`\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_command(c.argv);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->success(), c.success);
    EXPECT_EQ(out->status_text(), c.status);
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
  }
  expect_no_child_left();
}

TEST(RunCommand, LargeOutputOnBothStreamsIsDrainedAndCapped) {
  // Both streams well past a pipe's buffer: reading one to its end first would deadlock.
  auto out = run_command({"/bin/sh", "-c",
                          "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; "
                          "head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text.size(), 64u * 1024);
  EXPECT_EQ(out->stderr_text.size(), 64u * 1024);
  expect_no_child_left();
}

TEST(RunCommand, ProgramThatCannotStartIsAnError) {
  auto missing = run_command({"/nonexistent/lyr-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(missing.error().to_string().find("/nonexistent/lyr-program"), std::string::npos);

  auto relative = run_command({"true"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(run_command({}));
  expect_no_child_left();
}

}  // namespace
}  // namespace lyr::platform
