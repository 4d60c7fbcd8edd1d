/*
 * Runs the installed protoc as a second implementation that test encodings can be checked against.
 * Both entry points choose the arguments and share one runner, which puts the input in a temporary
 * file, starts protoc through the shell and collects its output. Failures come back as errors, so
 * a test can report them.
 */
#include "protoc_oracle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace lyr::test {
namespace {

constexpr const char* kProtoc = "/usr/bin/protoc";

// Feeds `input` to protoc on standard input through a temporary file; returns standard output.
Result<std::string> run_protoc(const std::string& args, std::string_view input) {
  if (::access(kProtoc, X_OK) != 0) return Error("protoc missing: run scripts/setup.sh");
  char path[] = "/tmp/lyr_protoc_XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, "mkostemp");
  // A short write counts as a failure, as protoc would otherwise encode truncated input.
  const bool written =
      ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return Error("failed to write protoc input");
  }
  const std::string command = fmt::format("{} {} < {}", kProtoc, args, path);
  FILE* pipe = ::popen(command.c_str(), "re");
  if (pipe == nullptr) {
    ::unlink(path);
    return Error::from_errno(errno, "popen protoc");
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Waits for protoc to finish. The shell opens the input by its path, so the file may be removed
  // only after this.
  const int status = ::pclose(pipe);
  ::unlink(path);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(fmt::format("protoc {} failed (status {})", args, status));
  }
  return out;
}

}  // namespace

Result<std::string> protoc_encode(std::string_view type, std::string_view text) {
  return run_protoc(
      fmt::format("--proto_path={}/engine/proto --encode={} message.proto", LYR_SOURCE_DIR, type),
      text);
}

Result<std::string> protoc_decode_raw(std::string_view bytes) {
  return run_protoc("--decode_raw", bytes);
}

}  // namespace lyr::test
