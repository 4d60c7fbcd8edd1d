#include "privilege_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/privilege.hpp"
#include "single_instance.hpp"
#include "user_files/user_dir.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace vek::linux_shell {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::privilege");

// What the new copy needs to reach the user's display, session bus and folders.
constexpr const char* kPassedVariables[] = {"DISPLAY",
                                            "WAYLAND_DISPLAY",
                                            "XAUTHORITY",
                                            "XDG_RUNTIME_DIR",
                                            "DBUS_SESSION_BUS_ADDRESS",
                                            "HOME",
                                            "XDG_DATA_HOME",
                                            "XDG_CONFIG_HOME",
                                            "XDG_CURRENT_DESKTOP",
                                            "LANG",
                                            "VEK_CLIENT_LOG_DIR",
                                            "VEK_SERVER_URL",
                                            "SSL_CERT_FILE"};

// The arguments this copy was started with, after the program name.
std::vector<std::string> program_arguments() {
  std::vector<std::string> args;
  lyr::UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  std::string all;
  char buf[4096];
  ssize_t n = 0;
  while (fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0)
    all.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  bool first = true;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    if (!first) args.push_back(all.substr(start, i - start));
    first = false;
    start = i + 1;
  }
  return args;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string read_from(int fd, off_t offset) {
  std::string text;
  char buf[1024];
  ssize_t n = 0;
  while (text.size() < 8192 && (n = ::pread(fd, buf, sizeof buf, offset)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

// The relaunch log, opened as a file of this user's: never through a link, never a file another
// user made in its place (in a shared temporary folder anyone may make one first); then a new
// file of our own beside it.
lyr::UniqueFd open_relaunch_log(const std::filesystem::path& log) {
  const auto folder = log.has_parent_path() ? log.parent_path() : std::filesystem::path(".");
  auto dir = UserDir::open(folder, desktop_user(), UserDir::Create::No, UserDir::Shared::Allowed);
  if (!dir) {
    kLog.warn("relaunch log {} is not used: {}", log.string(), dir.error().to_string());
    return lyr::UniqueFd();
  }
  auto file = dir->open_file(log.filename().string(), O_RDWR | O_APPEND | O_CREAT, 0600);
  if (file) return std::move(*file);
  auto fresh = dir->create_unique(log.filename().string() + ".");
  kLog.warn("relaunch log {} is not used: {}{}", log.string(), file.error().to_string(),
            fresh ? "; writing " + (folder / fresh->first).string() + " instead" : "");
  if (!fresh) return lyr::UniqueFd();
  (void)::fcntl(fresh->second.get(), F_SETFL, O_APPEND);
  return std::move(fresh->second);
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<std::string> admin_relaunch_command(const std::string& pkexec,
                                                const std::filesystem::path& exe,
                                                const std::filesystem::path& cwd,
                                                const std::vector<std::string>& args,
                                                const EnvLookup& env) {
  std::vector<std::string> command = {pkexec, "/usr/bin/env", "--chdir=" + cwd.string(), "--"};
  for (const char* name : kPassedVariables) {
    if (auto value = env(name)) command.push_back(std::string(name) + "=" + *value);
  }
  if (!env("XAUTHORITY")) {
    // X's default cookie file is found through HOME, which pkexec replaces.
    if (auto home = env("HOME")) command.push_back("XAUTHORITY=" + *home + "/.Xauthority");
  }
  command.push_back("VEK_ADMIN_RELAUNCH_ATTEMPTED=1");
  command.push_back(exe.string());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

lyr::Status relaunch_with(const std::vector<std::string>& command,
                          const std::filesystem::path& log) {
  lyr::UniqueFd log_fd = open_relaunch_log(log);
  struct stat st {};
  const off_t start = log_fd && ::fstat(log_fd.get(), &st) == 0 ? st.st_size : 0;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (log_fd) {
    posix_spawn_file_actions_adddup2(&actions, log_fd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd.get(), STDERR_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives this copy
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    return lyr::Error::from_errno(spawned, "").context("failed to request administrator privilege");
  }

  const int listener = current_single_instance_fd();
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      const std::string detail = log_fd ? trimmed(read_from(log_fd.get(), start)) : "";
      if (detail.empty()) return lyr::Error("administrator privilege request failed");
      return lyr::Error("administrator privilege request failed: " + detail);
    }
    pollfd pfd{listener, POLLIN, 0};
    if (listener >= 0 && ::poll(&pfd, 1, 100) > 0) {
      // Only the new copy says "relaunched"; a plain second start during the prompt is answered
      // and otherwise ignored.
      if (accept_single_instance_message(listener) == "relaunched") {
        // The new copy is pkexec's process now and outlives this one; reap it if we are still
        // here when it ends.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return lyr::ok();
      }
    } else if (listener < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace vek::linux_shell

namespace vek {

lyr::Status request_admin_relaunch() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return lyr::Error(ec.message()).context("failed to resolve current executable");
  }
  // env would read a program path holding "=" as one more variable.
  if (exe.string().find('=') != std::string::npos) {
    return lyr::Error("the program's path contains \"=\"")
        .context("failed to request administrator privilege");
  }
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = exe.has_parent_path() ? exe.parent_path() : std::filesystem::path(".");
  // The user's temporary folder: TMPDIR, else the user's runtime folder, else /tmp.
  std::filesystem::path tmp = "/tmp";
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      tmp = value;
      break;
    }
  }
  const auto command = linux_shell::admin_relaunch_command(
      "/usr/bin/pkexec", exe, cwd, linux_shell::program_arguments(), linux_shell::process_env);
  return linux_shell::relaunch_with(command, tmp / "tessaline-admin-relaunch.log");
}

}  // namespace vek
