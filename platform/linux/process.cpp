// The Linux body of the process runner (util/process.hpp): posix_spawn with pipe2 pipes and a
// bulk close in the child, so no descriptor another thread opens meanwhile reaches the program.
#include "util/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "util/unique_fd.hpp"

extern char** environ;

namespace lyr {

namespace {

using std::chrono::milliseconds;

// How often a running child is checked for its end while its pipes stay open (something it
// started may hold them).
constexpr milliseconds kExitCheck{50};
// What is read after the child ended, at most: a descendant may keep writing.
constexpr std::size_t kAfterExitBudget = 1024 * 1024;

// A started child that is always reaped: killed first when nobody waited for it, unless it was
// left running on purpose.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    static_cast<void>(wait());
  }

  Result<int> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return Error::from_errno(errno, "waitpid");
    }
    pid_ = -1;
    return status;
  }

  // The wait status once the child has ended (it is then reaped), nothing while it runs.
  Result<std::optional<int>> try_wait() {
    int status = 0;
    pid_t done = -1;
    do {
      done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return Error::from_errno(errno, "waitpid");
    if (done == 0) return std::optional<int>();
    pid_ = -1;
    return std::optional<int>(status);
  }

  // Lets the child run on; a background thread reaps it when it ends.
  void leave_running() {
    const pid_t pid = pid_;
    pid_ = -1;
    try {
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child stays a zombie until this process ends.
    }
  }

 private:
  pid_t pid_;
};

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

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno, "pipe2");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return ok();
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// The read ends of the child's output pipes, read together so that a child filling one never
// blocks on it. An end closes when the child's side reaches its end of file.
class OutputPipes {
 public:
  OutputPipes(UniqueFd out, UniqueFd err, ProcessOutput& output, std::size_t limit)
      : ends_{std::move(out), std::move(err)},
        texts_{&output.stdout_text, &output.stderr_text},
        limit_(limit) {}

  bool open() const { return ends_[0] || ends_[1]; }

  // Waits up to `timeout` for output and reads one chunk of each ready pipe. Returns the bytes
  // read, or whether an end closed (as 1), so that 0 means nothing happened.
  Result<std::size_t> read_some(milliseconds timeout) {
    pollfd fds[2] = {{ends_[0].get(), POLLIN, 0}, {ends_[1].get(), POLLIN, 0}};
    int ready = 0;
    while ((ready = ::poll(fds, 2, static_cast<int>(timeout.count()))) < 0) {
      if (errno != EINTR) return Error::from_errno(errno, "poll");
      if (timeout.count() > 0) return std::size_t{0};  // the caller's loop checks the clock again
    }
    std::size_t progress = 0;
    for (std::size_t i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk_, sizeof chunk_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Error::from_errno(errno, "read child output");
      if (n == 0) {
        ends_[i].reset();
        ++progress;
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      std::string& text = *texts_[i];
      text.append(chunk_, std::min(size, limit_ - std::min(limit_, text.size())));
      progress += size;
    }
    return progress;
  }

  // Reads what the ended child left in the pipes without waiting for a descendant that still
  // holds one open.
  Status read_rest() {
    std::size_t budget = kAfterExitBudget;
    while (open()) {
      LYR_TRY_ASSIGN(const auto progress, read_some(milliseconds(0)));
      if (progress == 0 || progress >= budget) break;
      budget -= progress;
    }
    return ok();
  }

 private:
  UniqueFd ends_[2];
  std::string* texts_[2];
  std::size_t limit_;
  char chunk_[16384];
};

Result<pid_t> spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
                    int stdout_fd, int stderr_fd) {
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&setup.actions, stderr_fd, STDERR_FILENO);
  // Also what a library opened without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this
  // process's threads have set.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = c_strings(argv);
  std::vector<char*> env;
  if (options.environment) env = c_strings(*options.environment);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(),
                               options.environment ? env.data() : environ);
  if (rc != 0) return Error::from_errno(rc, fmt::format("failed to run {}", argv[0]));
  return pid;
}

}  // namespace

bool ProcessOutput::success() const {
  return !still_running && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string ProcessOutput::status_text() const {
  if (still_running) return "still running";
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("wait status: {}", wait_status);
}

int ProcessOutput::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error("program path must be absolute", ErrorKind::InvalidInput);
  }
  UniqueFd out_read, out_write, err_read, err_write;
  if (options.capture_stdout) LYR_TRY(make_pipe(out_read, out_write));
  LYR_TRY(make_pipe(err_read, err_write));
  LYR_TRY_ASSIGN(const pid_t pid, spawn(argv, options, out_write.get(), err_write.get()));
  ChildProcess child(pid);
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  OutputPipes pipes(std::move(out_read), std::move(err_read), output, options.capture_limit);
  while (true) {
    LYR_TRY_ASSIGN(const auto status, child.try_wait());
    if (status) {
      LYR_TRY(pipes.read_rest());
      output.wait_status = *status;
      return output;
    }
    milliseconds wait = kExitCheck;
    if (options.deadline) {
      const auto left =
          std::chrono::ceil<milliseconds>(*options.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!options.leave_running_at_deadline) {
          return Error("process did not finish in time", ErrorKind::TimedOut);
        }
        child.leave_running();
        output.still_running = true;
        return output;
      }
      wait = std::min(wait, left);
    }
    if (pipes.open()) {
      LYR_TRY(pipes.read_some(wait));
    } else if (!options.deadline) {
      // Both pipes ended: the child is exiting.
      LYR_TRY_ASSIGN(output.wait_status, child.wait());
      return output;
    } else {
      std::this_thread::sleep_for(std::min(wait, milliseconds(5)));
    }
  }
}

}  // namespace lyr
