#pragma once
// Runs one program by absolute path with an argument vector (never through a shell or the search
// path) and captures what it writes. Standard input is /dev/null; the child gets no descriptor of
// this process besides its standard three, no blocked signals and SIGPIPE at its default.
//
// The call waits until the program ends or, when given, until a deadline. A program still running
// at the deadline is killed and reaped (the call fails with ErrorKind::TimedOut), or, when asked,
// left running and reaped later by a background thread. A program that ends while something it
// started still holds its output open ends the call all the same. Safe from any thread.
//
// The body is per system (platform/<os>/, library lyr_process): it needs close-on-exec pipes made
// atomically and a bulk close in the child, which have no portable form.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace lyr {

struct ProcessOptions {
  // The child's whole environment ("NAME=value" each); unset, it inherits this process's.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // At the deadline: kill the program and fail with TimedOut, or leave it running and return what
  // it wrote so far with `still_running` set.
  bool leave_running_at_deadline = false;
  // False sends standard output to /dev/null instead of a pipe.
  bool capture_stdout = true;
  // Bytes kept of each stream; the rest is read and dropped, so the child never blocks on it.
  std::size_t capture_limit = 64 * 1024;
};

struct ProcessOutput {
  bool still_running = false;  // left running at the deadline: wait_status means nothing
  int wait_status = 0;         // as waitpid reports it
  std::string stdout_text;
  std::string stderr_text;

  // Exited with status 0.
  bool success() const;
  // "exit status: N" or "signal: N".
  std::string status_text() const;
  // The exit status, or 128 + the signal that ended it (as a shell reports it).
  int exit_code() const;
};

// argv[0] is the program's absolute path (InvalidInput otherwise). Fails when the program cannot
// be started ("failed to run PATH: reason") or read, or with TimedOut as above.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options = {});

}  // namespace lyr
