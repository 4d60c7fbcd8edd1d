/*
 * Turns environment values into an ordered list of folders and settles on the first in which the
 * log file really opens. inputs_from_environment fills a PathInputs, log_dir_candidates builds the
 * list from that value without touching the disk, and choose_log_dir probes the folders through
 * UserDir. The caller gets back a path, not an open file, so the log sink opens client.log again
 * itself.
 */
#include "shell/log_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "user_files/user_dir.hpp"

namespace vek {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty gives an empty string, not nullopt, so code using the result
// has to handle both.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_passwd() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so its return value
  // alone is not enough. pw_dir points into buffer and must be copied before this function
  // returns.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The path's components without empty ones (repeated or trailing separators) and without "."
// after the first, so "a//b/" and "a/b" compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty()) continue;
    // "a/./b" matches "a/b", but a leading "." stays, so "./a" and "a" differ.
    if (text == "." && !out.empty()) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

PathInputs inputs_from_environment() {
  PathInputs in;
  in.log_dir_override = env("VEK_CLIENT_LOG_DIR");
  in.xdg_data_home = env("XDG_DATA_HOME");
  in.home = env("HOME");
  if (!in.home || in.home->empty()) in.home = home_from_passwd();
  in.tmpdir = env("TMPDIR");
  return in;
}

std::optional<fs::path> app_data_dir(const PathInputs& in, std::string_view identifier) {
  // XDG base directories: a relative XDG_DATA_HOME is invalid and ignored.
  if (in.xdg_data_home && fs::path(*in.xdg_data_home).is_absolute()) {
    return fs::path(*in.xdg_data_home) / identifier;
  }
  if (in.home && !in.home->empty()) return fs::path(*in.home) / ".local" / "share" / identifier;
  return std::nullopt;
}

void push_log_dir_candidate(std::vector<fs::path>& candidates, const fs::path& path) {
  if (path.empty()) return;
  const auto parts = components(path);
  for (const auto& listed : candidates) {
    if (components(listed) == parts) return;
  }
  candidates.push_back(path);
}

std::vector<fs::path> log_dir_candidates(const PathInputs& in, std::string_view identifier) {
  std::vector<fs::path> candidates;
  if (in.log_dir_override) push_log_dir_candidate(candidates, *in.log_dir_override);
  if (auto data = app_data_dir(in, identifier)) push_log_dir_candidate(candidates, *data / "logs");
  const fs::path tmp = in.tmpdir && !in.tmpdir->empty() ? fs::path(*in.tmpdir) : fs::path("/tmp");
  push_log_dir_candidate(candidates, tmp / identifier / "logs");
  return candidates;
}

std::optional<fs::path> choose_log_dir(const std::vector<fs::path>& candidates,
                                       std::ostream& notices, std::string_view own_folder) {
  const DesktopUser user = desktop_user();
  for (const auto& dir : candidates) {
    // LYR_TRY returns from the enclosing function on error; inside this lambda that ends one
    // candidate and lets the loop go on.
    auto usable = [&]() -> lyr::Status {
      LYR_TRY_ASSIGN(const UserDir folder, UserDir::open(dir, user, UserDir::Create::Missing,
                                                         UserDir::Shared::Refused, own_folder));
      // A folder that exists but where client.log cannot be opened for writing is rejected here.
      // Without O_TRUNC, earlier log content survives the probe.
      LYR_TRY(folder.open_file(kLogFileName, O_WRONLY | O_APPEND | O_CREAT, 0666));
      return lyr::ok();
    }();
    if (usable) return dir;
    notices << "failed to use log directory " << dir.string() << ": " << usable.error().to_string()
            << "\n";
  }
  notices << "file logging is disabled because no writable log directory was found\n";
  return std::nullopt;
}

}  // namespace vek
