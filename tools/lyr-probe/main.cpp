// lyr-probe: one engine configured as the desktop client configures it. Every callback becomes a
// JSON line on standard output; "status" on standard input answers with the engine's state and
// "stop" stops it; SIGTERM, SIGINT or the end of input stop it and end the program.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event_writer.hpp"
#include "input_loop.hpp"
#include "probe_engine.hpp"
#include "util/thread_name.hpp"

namespace {

using namespace std::chrono_literals;
using lyr::probe::EventWriter;

constexpr auto kStopWait = 5s;
// Threads that have let go of the engine may take a moment to leave the process.
constexpr auto kThreadExitPatience = 1s;

// Names of this process's threads other than the calling one.
std::vector<std::string> other_threads() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::gettid());
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string tid = entry->d_name;
      if (tid == "." || tid == ".." || tid == self) continue;
      std::ifstream comm("/proc/self/task/" + tid + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

std::vector<std::string> threads_after_stop() {
  const auto deadline = std::chrono::steady_clock::now() + kThreadExitPatience;
  auto names = other_threads();
  while (!names.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    names = other_threads();
  }
  return names;
}

nlohmann::ordered_json stop_and_wait(const lyr::probe::ProbeLyr& engine,
                                     const lyr::probe::ProbeCallback& callback, const char* cb) {
  engine->stop();
  const bool stopped = engine->wait_timeout(kStopWait);
  // The stop callback runs on the last engine thread just after the wait ends: count the calls
  // once the threads are gone.
  auto threads = threads_after_stop();
  return {{"cb", cb},
          {"stopped", stopped},
          {"stop_calls", callback.stop_calls()},
          {"threads", std::move(threads)}};
}

// Keeps the JSON lines on a descriptor of their own and sends everything else the process
// writes to standard output (route commands print there) to standard error.
int take_stdout() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return STDOUT_FILENO;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  lyr::set_current_thread_name("lyr-probe");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = lyr::probe::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "lyr-probe: %s\n%s", options.error().message().c_str(),
                 std::string(lyr::probe::usage()).c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(std::string(lyr::probe::usage()).c_str(), stdout);
    return 0;
  }
  if (auto blocked = lyr::probe::block_stop_signals(); !blocked) {
    std::fprintf(stderr, "lyr-probe: %s\n", blocked.error().to_string().c_str());
    return 1;
  }
  auto out = std::make_shared<EventWriter>(take_stdout());

  auto config = lyr::core::Config::new_(lyr::probe::config_args(*options));
  if (!config) {
    out->write({{"cb", "config_error"}, {"text", config.error().to_string()}});
    return 1;
  }
  auto callback = std::make_shared<lyr::probe::ProbeCallback>(out);
  auto engine = lyr::probe::ProbeLyr::new_(std::move(config).value(), callback);
  if (!engine) {
    out->write({{"cb", "start_error"}, {"text", engine.error().to_string()}});
    return 1;
  }

  auto ended = lyr::probe::run_input_loop(STDIN_FILENO, [&](std::string_view line) {
    if (line == "status") {
      out->write(lyr::probe::status_json(**engine));
    } else if (line == "stop") {
      out->write(stop_and_wait(*engine, *callback, "stopped"));
    } else if (!line.empty()) {
      out->write({{"cb", "bad_command"}, {"text", line}});
    }
  });
  if (!ended) std::fprintf(stderr, "lyr-probe: %s\n", ended.error().to_string().c_str());
  const auto exit_line = stop_and_wait(*engine, *callback, "exit");
  out->write(exit_line);
  return exit_line["stopped"].get<bool>() ? 0 : 1;
}
