#include "platform/linux/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/unique_fd.hpp"

extern char** environ;

namespace lyr::platform {

namespace {

constexpr std::size_t kMaxCapture = 64 * 1024;

// A started child that is always reaped: killed first if nobody waited for it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
  }

  Result<int> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return Error::from_errno(errno, "waitpid");
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno, "pipe2");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return ok();
}

// Reads both pipes to their end together, so that a child filling one never blocks on it.
Status drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text) {
  char chunk[4096];
  while (out || err) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "poll");
    }
    UniqueFd* ends[2] = {&out, &err};
    std::string* texts[2] = {&out_text, &err_text};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::from_errno(errno, "read child output");
      if (n == 0) {
        ends[i]->reset();
        continue;
      }
      std::string& text = *texts[i];
      text.append(chunk, std::min(static_cast<std::size_t>(n), kMaxCapture - text.size()));
    }
  }
  return ok();
}

}  // namespace

bool CommandOutput::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string CommandOutput::status_text() const {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("wait status: {}", wait_status);
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error("program path must be absolute", ErrorKind::InvalidInput);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  UniqueFd out_read, out_write, err_read, err_write;
  LYR_TRY(make_pipe(out_read, out_write));
  LYR_TRY(make_pipe(err_read, err_write));

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, out_write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, err_write.get(), 2);
  // The child starts with no blocked signals and SIGPIPE back at its default, whatever this
  // process's threads have set.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &pipe_only);
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &setup.actions_, &setup.attr_, args.data(), environ);
  if (rc != 0) return Error::from_errno(rc, fmt::format("spawn {}", argv[0]));
  ChildProcess child(pid);
  out_write.reset();
  err_write.reset();

  CommandOutput output;
  LYR_TRY(drain(out_read, err_read, output.stdout_text, output.stderr_text));
  LYR_TRY_ASSIGN(output.wait_status, child.wait());
  return output;
}

}  // namespace lyr::platform
