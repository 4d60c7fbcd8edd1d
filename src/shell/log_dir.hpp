#pragma once
// Where the program keeps its files: the log folder chosen at start-up and the application data
// folder (settings.json). Pure functions over the environment's values, so tests can give their
// own; inputs_from_environment() reads the process's.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_config.hpp"

namespace vek {

struct PathInputs {
  std::optional<std::string> log_dir_override;  // VEK_CLIENT_LOG_DIR
  std::optional<std::string> xdg_data_home;     // XDG_DATA_HOME
  std::optional<std::string> home;              // HOME, else the password database
  std::optional<std::string> tmpdir;            // TMPDIR
};

PathInputs inputs_from_environment();

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/<identifier>; none when neither is known.
std::optional<std::filesystem::path> app_data_dir(const PathInputs& in,
                                                  std::string_view identifier);

// Appends `path` unless it is empty or equal, component by component, to one already listed
// (repeated and trailing separators make no difference).
void push_log_dir_candidate(std::vector<std::filesystem::path>& candidates,
                            const std::filesystem::path& path);

// The override, then <app data dir>/logs, then <TMPDIR or /tmp>/<identifier>/logs.
std::vector<std::filesystem::path> log_dir_candidates(const PathInputs& in,
                                                      std::string_view identifier);

inline constexpr const char* kLogFileName = "client.log";

// Tries each candidate in order (create it with its parents, open client.log for appending, both
// as a folder of the desktop user's: see user_files/user_dir.hpp) and returns the first that
// works. Each failure, with the reason a folder or file was refused, and the final "disabled"
// notice go to `notices`. `own_folder` names the folder a root copy keeps for itself in a shared
// temporary folder (the last candidate's <identifier>): the only folder of root's that a root copy
// working for another user writes its log in.
std::optional<std::filesystem::path> choose_log_dir(
    const std::vector<std::filesystem::path>& candidates, std::ostream& notices,
    std::string_view own_folder = app_config::kIdentifier);

}  // namespace vek
