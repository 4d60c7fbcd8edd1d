// Opens URLs and files with xdg-open. When the program runs as root on behalf of a desktop user
// (started through pkexec or sudo), xdg-open runs as that user through runuser, so the browser or
// file manager never runs as root.
#include "opener_linux.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "user_files/desktop_user.hpp"
#include "util/process.hpp"
#include "view_environment.hpp"

namespace vek {
namespace {

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<uid_t> desktop_user_uid() {
  const DesktopUser user = desktop_user();
  if (!user.root_for_other()) return std::nullopt;
  return user.uid;
}

XdgOpener::XdgOpener(std::string program, std::optional<uid_t> run_as)
    : program_(std::move(program)), run_as_(run_as) {}

std::vector<std::string> XdgOpener::command_line(std::string_view target) const {
  std::vector<std::string> argv;
  if (run_as_) {
    const auto name = user_name(*run_as_);
    argv = {"/usr/sbin/runuser", "-u", name ? *name : std::to_string(*run_as_), "--"};
  }
  argv.push_back(program_);
  argv.emplace_back(target);
  return argv;
}

lyr::Status XdgOpener::open(std::string_view target) {
  // A handler that stays (a browser started by xdg-open) is left running; so are its descendants,
  // which may keep the error pipe open long after xdg-open ended.
  lyr::ProcessOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  options.leave_running_at_deadline = true;
  options.capture_stdout = false;
  options.capture_limit = 8192;
  // The user's browser gets the user's environment, not the settings of this program's own view.
  options.environment = linux_shell::environment_for_user_programs();
  auto outcome = lyr::run_process(command_line(target), options);
  if (!outcome) return std::move(outcome).error();
  if (outcome->still_running || outcome->success()) return lyr::ok();
  std::string detail = trimmed(outcome->stderr_text);
  if (detail.empty()) {
    detail = "xdg-open exited with status " + std::to_string(outcome->exit_code());
  }
  return lyr::Error(detail);
}

std::unique_ptr<Opener> make_desktop_opener() {
  return std::make_unique<XdgOpener>("/usr/bin/xdg-open", desktop_user_uid());
}

}  // namespace vek
