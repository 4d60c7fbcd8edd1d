#pragma once
// Starts a program from an argument vector (never through a shell) with standard input from
// /dev/null, no descriptor of ours inherited, and standard error captured, then waits for it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vek::linux_shell {

struct ChildOutcome {
  bool exited = false;  // false: still running when the wait ended
  int status = -1;      // exit status, or 128 + signal
  std::string error_output;
};

// argv[0] is an absolute path. Waits at most `bound`; a program still running then is left to
// run (reaped by a background thread).
lyr::Result<ChildOutcome> run_child(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds bound);

}  // namespace vek::linux_shell
