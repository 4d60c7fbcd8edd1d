/*
 * Spawns a program with its standard error on a pipe, then alternates between a non-blocking
 * waitpid and draining that pipe until the program exits or the deadline passes. The pipe's end
 * does not count as the program's end, nor the reverse, because descendants can hold the write
 * end.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/unique_fd.hpp"

extern char** environ;

namespace vek::linux_shell {

lyr::Result<ChildOutcome> run_child(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds bound) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return lyr::Error::from_errno(errno, "pipe");
  lyr::UniqueFd read_end(pipe_fds[0]);
  lyr::UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // Must follow the dup2 step, which still needs the pipe's original descriptor; by now its copy
  // sits at 2, below the range closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this copy stayed open, the read end would never report end of file.
  write_end.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return lyr::Error::from_errno(spawned, "failed to run " + argv[0]);

  ChildOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool pipe_open = true;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      outcome.exited = true;
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Drain what is there; a handler the program started may keep the pipe open for long.
    pollfd pfd{read_end.get(), POLLIN, 0};
    // After the exit, a zero timeout takes what is already buffered; before it, the 50 ms wait
    // also paces the waitpid checks.
    while (pipe_open && ::poll(&pfd, 1, outcome.exited ? 0 : 50) > 0) {
      char buf[1024];
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) {
        pipe_open = false;
        break;
      }
      // The size is tested before the append, so the text can reach 8191 + 1024 = 9215 bytes.
      // Later output is still read and dropped, so a full pipe does not block the program.
      if (outcome.error_output.size() < 8192)
        outcome.error_output.append(buf, static_cast<std::size_t>(n));
    }
    if (outcome.exited) return outcome;
    if (!pipe_open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= deadline) {
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
      return outcome;
    }
  }
}

}  // namespace vek::linux_shell
