// The process runner: output capture, the environment, no inherited descriptors, and what
// happens at a deadline (killed and reaped, or left running and reaped later).
#include "util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/open_descriptors.hpp"
#include "util/unique_fd.hpp"

namespace lyr {
namespace {

using namespace std::chrono_literals;

// Fails while this process has any child left. waitpid with WNOHANG returns 0 for a running child
// and a pid for a zombie; -1 with ECHILD means there is none. Because it asks about every child, a
// test that leaves one behind also makes later callers in the same process fail.
void expect_no_child_left() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was not reaped";
}

auto in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

// The deadline is a point in time, not a duration: it counts from this call, so build the options
// right before the run they are for.
ProcessOptions with_deadline(std::chrono::milliseconds ms) {
  ProcessOptions options;
  options.deadline = in(ms);
  return options;
}

// Ends our child that a thread of the runner reaps, and waits until it is reaped.
bool reaped_after_kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  // The bound turns a missing reaper into a false result instead of an endless loop.
  const auto until = in(5000ms);
  while (std::chrono::steady_clock::now() < until) {
    // A zombie still takes signals; only a reaped process is unknown.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, CapturesBothStreamsAndTheStatus) {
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
  // A failed ASSERT ends the whole table, since reading the output of a failed run makes no sense;
  // a failed EXPECT lets the remaining cases run. The trace names the case in either message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_process(c.argv);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_FALSE(out->still_running);
    EXPECT_EQ(out->success(), c.success);
    EXPECT_EQ(out->status_text(), c.status);
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
  }
  expect_no_child_left();
}

TEST(RunProcess, TheExitCodeIsTheStatusOrOneHundredTwentyEightPlusTheSignal) {
  auto exited = run_process({"/bin/sh", "-c", "exit 4"});
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code(), 4);
  auto killed = run_process({"/bin/sh", "-c", "kill -15 $$"});
  ASSERT_TRUE(killed);
  // Signal 15 gives 128 + 15 = 143, the number a shell would report. The plain exit above comes
  // back unchanged as 4.
  EXPECT_EQ(killed->exit_code(), 128 + SIGTERM);
}

TEST(RunProcess, TheEnvironmentIsInheritedOrExactlyTheGivenOne) {
  ASSERT_EQ(::setenv("LYR_PROCESS_TEST_MARK", "inherited", 1), 0);
  const std::vector<std::string> print{"/bin/sh", "-c",
                                       "echo \"[$LYR_PROCESS_TEST_MARK][$LC_ALL]\""};
  // No options are given, so the child must see the variable set just above.
  auto inherited = run_process(print);
  ASSERT_TRUE(inherited) << inherited.error().to_string();
  // The compared prefix is 12 characters: the bracketed nine-letter word is 11, and the next
  // opening bracket is one more. What follows is the host's own LC_ALL, which the test can't know.
  EXPECT_EQ(inherited->stdout_text.substr(0, 12), "[inherited][");

  ProcessOptions fixed;
  fixed.environment = std::vector<std::string>{"LC_ALL=C"};
  auto given = run_process(print, fixed);
  ASSERT_TRUE(given) << given.error().to_string();
  // The mark is still set in this process, yet prints as empty: the given list replaces the
  // environment and is not merged into it.
  EXPECT_EQ(given->stdout_text, "[][C]\n");
  ::unsetenv("LYR_PROCESS_TEST_MARK");
}

TEST(RunProcess, CapturesBothStreamsTheExitStatusAndOnlyTheGivenEnvironmentByADeadline) {
  ProcessOptions options = with_deadline(5000ms);
  options.environment = std::vector<std::string>{"LC_ALL=C"};
  auto output = run_process(
      {"/bin/sh", "-c", "echo out; echo err >&2; echo \"[$LC_ALL][$HOME]\"; exit 3"}, options);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  // HOME prints as empty because the given list lacks it, so the exact environment also holds when
  // a deadline is set.
  EXPECT_EQ(output->stdout_text, "out\n[C][]\n");
  EXPECT_EQ(output->stderr_text, "err\n");
  // wait_status is in the form waitpid reports, so the W macros apply to it. An ordinary exit with
  // a code other than 0 still counts as no success.
  EXPECT_TRUE(WIFEXITED(output->wait_status));
  EXPECT_EQ(WEXITSTATUS(output->wait_status), 3);
  EXPECT_FALSE(output->success());
}

TEST(RunProcess, LargeOutputOnBothStreamsIsDrainedAndCapped) {
  // Both streams well past a pipe's buffer: reading one to its end first would deadlock.
  auto out = run_process({"/bin/sh", "-c",
                          "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; "
                          "head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
  // Each stream is capped on its own at 65536 bytes, though the child writes 300000 to one and
  // 600000 to the other. The bytes past the cap must still be read, or the child would block on a
  // full pipe and the call would not return.
  EXPECT_EQ(out->stdout_text.size(), 64u * 1024);
  EXPECT_EQ(out->stderr_text.size(), 64u * 1024);
  expect_no_child_left();
}

TEST(RunProcess, DiscardedStandardOutputAndASmallerCapNeverBlockTheChild) {
  ProcessOptions options;
  options.capture_stdout = false;
  options.capture_limit = 10;
  // Both streams get far more than a pipe holds, while one is not captured and the other keeps 10
  // bytes. The child can finish only if neither is left to fill up.
  auto out = run_process({"/bin/sh", "-c",
                          "head -c 300000 /dev/zero | tr '\\0' o; printf 'error text longer' >&2; "
                          "head -c 300000 /dev/zero >&2"},
                         options);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, "");
  // The first 10 bytes of "error text longer": 5 letters, a space and 4 letters.
  EXPECT_EQ(out->stderr_text, "error text");
}

TEST(RunProcess, ProgramThatCannotStartIsAnError) {
  // A program that can't be started has to surface as an error of the call, not as a run with some
  // exit status.
  auto missing = run_process({"/nonexistent/lyr-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(),
            "failed to run /nonexistent/lyr-program: No such file or directory");

  // The name is refused as given and not looked up in PATH, where a shell would find it.
  auto relative = run_process({"true"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(run_process({}));
  // The failed starts above must not leave a child behind either.
  expect_no_child_left();
}

TEST(RunProcess, WithADeadlineARelativeOrMissingProgramIsNoTimeOut) {
  auto relative = run_process({"ping", "-c", "1", "127.0.0.1"}, with_deadline(1000ms));
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().kind(), ErrorKind::InvalidInput);
  auto missing = run_process({"/nonexistent/ping"}, with_deadline(1000ms));
  ASSERT_FALSE(missing.ok());
  // The exact kind is left open here; what matters is that a failed start is not mistaken for a
  // deadline that passed.
  EXPECT_NE(missing.error().kind(), ErrorKind::TimedOut);
}

// Descriptors this process holds without close-on-exec (inherited from whoever started the
// test).
std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  for (const int fd : test::open_descriptors()) {
    // A descriptor may have been closed since the list was made, for example one used to make the
    // list. fcntl then returns -1, and the entry is skipped.
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

TEST(RunProcess, TheChildInheritsNoDescriptorButTheStandardThree) {
  // One opened the way a careless library would, without close-on-exec.
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless);
  const auto inheritable = inheritable_descriptors();
  // Without this check the test could pass for the wrong reason, with no inheritable descriptor
  // open at all.
  ASSERT_TRUE(inheritable.contains(careless.get()));

  auto output = run_process({"/bin/ls", "/proc/self/fd"}, with_deadline(5000ms));
  ASSERT_TRUE(output.ok());
  // ls writes one name per line when its output is not a terminal, so each line is one descriptor
  // number.
  std::istringstream lines(output->stdout_text);
  std::vector<int> extra;
  for (std::string line; std::getline(lines, line);) {
    if (std::stoi(line) > 2) extra.push_back(std::stoi(line));
  }
  // Only the descriptor ls opened itself to read the folder.
  EXPECT_EQ(extra.size(), 1u);
}

TEST(RunProcess, AChildPastItsDeadlineIsKilledAndReaped) {
  const auto started = std::chrono::steady_clock::now();
  // The child prints its pid, then sleeps far past the deadline.
  auto output = run_process({"/bin/sh", "-c", "echo $$; exec sleep 30"}, with_deadline(300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind(), ErrorKind::TimedOut);
  // The bound lies well above the 300 ms deadline and well below the 30 s sleep, so a call that
  // waited for the child to end by itself would fail here.
  EXPECT_LT(took, 5s);
  expect_no_child_left();
}

TEST(RunProcess, AProgramThatEndedEndsTheCallThoughItsDescendantHoldsThePipes) {
  // The background sleep keeps both pipes open long after the shell ended.
  const std::vector<std::string> argv{"/bin/sh", "-c", "sleep 30 & echo $!; echo gone >&2; exit 5"};
  for (const bool with_a_deadline : {false, true}) {
    SCOPED_TRACE(with_a_deadline ? "with a deadline" : "without a deadline");
    const auto started = std::chrono::steady_clock::now();
    auto output = run_process(argv, with_a_deadline ? with_deadline(10s) : ProcessOptions{});
    // 5 s is less than both the 10 s deadline and the 30 s sleep. A return within it shows that
    // the end of the shell ended the call, not the deadline and not the end of the pipes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(output->exit_code(), 5);
    EXPECT_EQ(output->stderr_text, "gone\n");
    const pid_t sleeper = std::atoi(output->stdout_text.c_str());
    // The check must come before the kill: a pid of 0 would send the signal to this process's own
    // group.
    ASSERT_GT(sleeper, 0) << output->stdout_text;
    ::kill(sleeper, SIGKILL);
  }
  expect_no_child_left();
}

TEST(RunProcess, AChildLeftRunningAtItsDeadlineKeepsRunningAndIsReapedWhenItEnds) {
  ProcessOptions options = with_deadline(300ms);
  options.leave_running_at_deadline = true;
  // exec keeps the pid, so the number the shell printed is that of the sleep and of the runner's
  // direct child.
  auto output = run_process({"/bin/sh", "-c", "echo $$; echo partial >&2; exec sleep 30"}, options);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_TRUE(output->still_running);
  EXPECT_FALSE(output->success());
  // What the child wrote before the deadline is handed back although it is still running.
  EXPECT_EQ(output->stderr_text, "partial\n");
  const pid_t child = std::atoi(output->stdout_text.c_str());
  ASSERT_GT(child, 0) << output->stdout_text;
  // Signal 0 delivers nothing and merely asks whether the pid exists.
  EXPECT_EQ(::kill(child, 0), 0) << "the child was ended";
  // Once it ends, the runner's background thread reaps it: no zombie stays behind.
  EXPECT_TRUE(reaped_after_kill(child));
  // With the killed child reaped in the background, this process has no child again.
  expect_no_child_left();
}

}  // namespace
}  // namespace lyr
