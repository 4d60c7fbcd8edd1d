#pragma once
// Runs a program with an argument vector (never through a shell), waits for it and captures its
// standard output and standard error.

#include <string>
#include <vector>

#include "util/result.hpp"

namespace lyr::platform {

struct CommandOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string stdout_text;
  std::string stderr_text;

  bool success() const;
  // "exit status: N" or "signal: N".
  std::string status_text() const;
};

// argv[0] is the program's absolute path. Standard input is /dev/null; each captured stream
// keeps its first 64 KiB. Fails only when the program cannot be started or waited for.
Result<CommandOutput> run_command(const std::vector<std::string>& argv);

}  // namespace lyr::platform
