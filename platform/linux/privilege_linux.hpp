#pragma once
// The administrator relaunch through pkexec, visible to its tests. The new copy's command line
// is an argument vector (no shell): pkexec runs env, which enters the working folder, passes on
// the display, session and data-folder variables and VEK_ADMIN_RELAUNCH_ATTEMPTED=1, and runs
// the program with its original arguments. Each path is one argument, whatever it contains.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vek::linux_shell {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::vector<std::string> admin_relaunch_command(const std::string& pkexec,
                                                const std::filesystem::path& exe,
                                                const std::filesystem::path& cwd,
                                                const std::vector<std::string>& args,
                                                const EnvLookup& env);

// Runs the command with output appended to `log` (a regular file of this user's with one name,
// never through a link; when another user's file or a link stands there, a new file of our own
// beside it), and waits until the new copy announces itself on the single-instance socket
// (success) or pkexec ends (failure: its error text, read back from that file).
lyr::Status relaunch_with(const std::vector<std::string>& command,
                          const std::filesystem::path& log);

}  // namespace vek::linux_shell
