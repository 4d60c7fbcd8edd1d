#pragma once
// Runs one program by absolute path with an argument vector and a fixed environment (never
// through a shell or the search path), captures its standard output and standard error, and
// waits for it until a deadline. A child still running at the deadline, or whose caller goes
// away, is killed and reaped: no child outlives the call. Every descriptor is close-on-exec.

#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vek::ping {

struct ProcessOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool exited_with_zero() const;
};

// argv[0] is the program's absolute path. Standard input is /dev/null; each captured stream
// keeps its first 64 KiB. Errors: ErrorKind::TimedOut when the deadline passed (the child is
// killed and reaped by then); other kinds when the program cannot be started or read.
lyr::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment,
                                       std::chrono::steady_clock::time_point deadline);

}  // namespace vek::ping
