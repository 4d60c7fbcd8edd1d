/*
 * Measures the latency to a host by running the system's ping once and turning the result into a
 * PingResponse. ping_host fills in the program and the limit; ping_host_with checks the input,
 * runs the process and sorts the outcome into not run, timed out or finished.
 */
#include "ping/ping.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "ping/ping_output.hpp"
#include "util/process.hpp"

namespace vek::ping {

namespace {

// Longer than ping's own three-second wait, so an unanswered request normally ends with ping's own
// report rather than a kill.
constexpr std::chrono::seconds kProcessLimit{5};

PingResponse not_run(const std::string& host) {
  PingResponse response;
  response.error = fmt::format("failed to execute ping for {}", host);
  return response;
}

}  // namespace

std::vector<std::string> ping_args(const std::string& host) {
  return {"-c", "1", "-W", "3", host};
}

const std::string& ping_program() {
  // Looked up once, on the first call; the result, even an empty one, then stays for the life of
  // the process.
  static const std::string program = [] {
    for (const char* candidate : {"/usr/bin/ping", "/bin/ping"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return program;
}

PingResponse ping_host(const std::string& host) {
  return ping_host_with(ping_program(), host, kProcessLimit);
}

PingResponse ping_host_with(const std::string& program, const std::string& host,
                            std::chrono::milliseconds limit) {
  if (program.empty() || host.starts_with('-') || host.find('\0') != std::string::npos) {
    return not_run(host);
  }
  std::vector<std::string> argv{program};
  for (auto& arg : ping_args(host)) argv.push_back(std::move(arg));
  const std::vector<std::string> environment{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

  lyr::ProcessOptions options;
  options.environment = environment;
  options.deadline = std::chrono::steady_clock::now() + limit;
  auto output = lyr::run_process(argv, options);
  if (!output.ok()) {
    if (output.error().kind() != lyr::ErrorKind::TimedOut) return not_run(host);
    PingResponse response;
    response.error = "timeout";
    response.timeout = true;
    return response;
  }
  // A non-zero exit also comes here, since the process did run; the status and both texts are
  // judged together.
  return build_ping_response(output->wait_status, output->stdout_text, output->stderr_text);
}

}  // namespace vek::ping
