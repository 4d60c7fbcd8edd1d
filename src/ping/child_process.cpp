/*
 * Runs a child with posix_spawn, collects its two output streams through pipes and returns them
 * with its wait status. run_process sets up the pipes and the child's signal state, then drain
 * reads until both pipes close, and wait_until collects the exit. Both steps share one deadline.
 * The ChildProcess guard covers every return after the spawn, so an error or a timeout on the way
 * kills and reaps the child.
 */
#include "ping/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "util/unique_fd.hpp"

namespace vek::ping {

namespace {

// The cap holds for each stream separately. Bytes past it are still read and thrown away, so a
// talkative child does not block on a full pipe.
constexpr std::size_t kMaxCapture = 64 * 1024;

// A started child that is always reaped: killed first when nobody waited for it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    // A reaped child has pid_ -1. Without this check the signal could hit an unrelated process
    // that was given the same number.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    static_cast<void>(wait());
  }

  lyr::Result<int> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      // A signal handler can interrupt waitpid while the child still runs, so EINTR means trying
      // again.
      if (errno != EINTR) return lyr::Error::from_errno(errno, "waitpid");
    }
    pid_ = -1;
    return status;
  }

  // The wait status once the child has ended (it is then reaped), nothing while it runs.
  lyr::Result<std::optional<int>> try_wait() {
    int status = 0;
    pid_t done = -1;
    do {
      done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return lyr::Error::from_errno(errno, "waitpid");
    // With WNOHANG, zero means the child exists but has not ended; pid_ stays set so the
    // destructor still covers it.
    if (done == 0) return std::optional<int>();
    pid_ = -1;
    return std::optional<int>(status);
  }

 private:
  pid_t pid_;
};

// Ties the init and destroy calls of both spawn objects together, so each return from run_process
// releases them. Copying is off because a copy would destroy them twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

lyr::Status make_pipe(lyr::UniqueFd& read_end, lyr::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return lyr::Error::from_errno(errno, "pipe2");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return lyr::ok();
}

// Builds the null-terminated pointer array that posix_spawn expects. The pointers lead into
// `texts`, which must stay alive and unchanged while the array is in use.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads both pipes to their end together (a child filling one never blocks on it), until the
// deadline.
lyr::Status drain(lyr::UniqueFd& out, lyr::UniqueFd& err, ProcessOutput& output,
                  std::chrono::steady_clock::time_point deadline) {
  char chunk[4096];
  lyr::UniqueFd* ends[2] = {&out, &err};
  std::string* texts[2] = {&output.stdout_bytes, &output.stderr_bytes};
  while (out || err) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so 0.9 ms left already counts as passed.
    if (left.count() <= 0)
      return lyr::Error("process did not finish in time", lyr::ErrorKind::TimedOut);
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    // Waiting at most 1000 ms per turn keeps the cast within int even for a far deadline; with
    // 2500 ms left, poll waits 1000 and the loop then computes the rest again.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return lyr::Error::from_errno(errno, "poll");
    }
    for (std::size_t i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how a closed end drops out. Any event leads to a
      // read, not just POLLIN, because a hang-up may come alone and only the read shows the end of
      // the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lyr::Error::from_errno(errno, "read child output");
      if (n == 0) {
        ends[i]->reset();
        continue;
      }
      std::string& text = *texts[i];
      // With 65000 bytes held and 4096 read, only 536 are added; once 65536 are held, nothing more
      // is. The size never passes the cap, so the subtraction cannot wrap.
      text.append(chunk, std::min(static_cast<std::size_t>(n), kMaxCapture - text.size()));
    }
  }
  return lyr::ok();
}

// Once both pipes closed the child is exiting; still bounded by the deadline.
lyr::Result<int> wait_until(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // The status is asked for before the clock, so a child that has already ended is reported even
    // when the deadline has just passed.
    LYR_TRY_ASSIGN(const auto status, child.try_wait());
    if (status) return *status;
    if (std::chrono::steady_clock::now() >= deadline) {
      return lyr::Error("process did not finish in time", lyr::ErrorKind::TimedOut);
    }
    ::usleep(5000);
  }
}

}  // namespace

bool ProcessOutput::exited_with_zero() const {
  // The exit code has meaning only after a normal exit; a child ended by a signal does not count
  // as zero.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

lyr::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment,
                                       std::chrono::steady_clock::time_point deadline) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return lyr::Error("program path must be absolute", lyr::ErrorKind::InvalidInput);
  }
  auto args = c_strings(argv);
  auto env = c_strings(environment);

  lyr::UniqueFd out_read, out_write, err_read, err_write;
  LYR_TRY(make_pipe(out_read, out_write));
  LYR_TRY(make_pipe(err_read, err_write));

  // The child gets the write ends as descriptors 1 and 2. Copies made by dup2 do not carry
  // close-on-exec, so they survive the exec while the original pipe ends close.
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this
  // process's threads have set.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return lyr::Error::from_errno(rc, fmt::format("spawn {}", argv[0]));
  ChildProcess child(pid);
  // The parent must drop its own write ends, or the pipes would never report their end and drain
  // would run into the deadline.
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  // Draining comes before waiting: a child blocked on a full pipe would not exit.
  LYR_TRY(drain(out_read, err_read, output, deadline));
  LYR_TRY_ASSIGN(output.wait_status, wait_until(child, deadline));
  return output;
}

}  // namespace vek::ping
