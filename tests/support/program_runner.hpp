#pragma once
// Runs an external oracle program (by absolute path) in a private temporary folder: files in,
// exit status and standard output back. Used by tests whose oracle is a separate tool.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace lyr::test {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lyr-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool valid() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline bool write_file(const std::filesystem::path& path, std::string_view text) {
  return write_file(path, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

struct ProgramResult {
  int exit_code = -1;  // -1: not started or killed by a signal
  std::vector<std::uint8_t> out;
  std::string err;
};

// Runs argv[0] (an absolute path) with standard output and error sent to files in `dir`, and
// waits for it; standard input is `input`. A missing program is a failed run, never a skip.
inline ProgramResult run_program(const TempDir& dir, const std::vector<std::string>& argv,
                                 std::string_view input = {}) {
  ProgramResult result;
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) {
    result.err = "program not found: " + (argv.empty() ? std::string() : argv[0]);
    return result;
  }
  const auto out_path = dir.file("program.stdout");
  const auto err_path = dir.file("program.stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto in_path = dir.file("program.stdin");
  write_file(in_path, input);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = std::string("posix_spawn: ") + std::strerror(rc);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_file(out_path);
  const auto err = read_file(err_path);
  result.err.assign(err.begin(), err.end());
  return result;
}

struct ToolResult {
  int exit_code = -1;  // -1: not started or killed by a signal
  std::string out;
};

// One run in a folder of its own, standard output as text; standard error goes to the test log.
inline ToolResult run_tool(const std::vector<std::string>& argv, std::string_view input = {}) {
  TempDir dir;
  auto r = run_program(dir, argv, input);
  if (!r.err.empty()) std::fprintf(stderr, "%s", r.err.c_str());
  return ToolResult{r.exit_code, std::string(r.out.begin(), r.out.end())};
}

}  // namespace lyr::test
