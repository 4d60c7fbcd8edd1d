/*
 * Each call starts one child process. Its input is first written to a file in a throwaway folder
 * and opened as descriptor 0, so the parent has just the output pipe to serve and can't deadlock
 * feeding both ends. The pipe is read to its end before the child is reaped, and the folder goes
 * away on return.
 */
#pragma once
// Runs an external oracle program (python3, openssl) for a test: stdin from a string, stdout
// captured, stderr passed through to the test log. Programs are given by absolute path.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace lyr::test {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lyr-cipher-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string. On failure path_
    // stays empty and the destructor removes nothing.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // With two owners, the first one destroyed would delete the folder under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct ToolResult {
  int exit_code = -1;  // -1: not started, or ended by a signal
  std::string out;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // child opens the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input = {}) {
  ToolResult result;
  TempDir dir;
  const std::string in_path = dir.file("stdin");
  write_file(in_path, input);

  int out_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made as descriptor 1 doesn't
  // inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn doesn't search PATH and returns its error code instead of setting errno.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read would never report end of file.
  close(out_pipe[1]);
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n > 0) {
        result.out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    // Waiting before the pipe is drained could hang, with the child blocked on a full pipe.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  close(out_pipe[0]);
  return result;
}

}  // namespace lyr::test
