#pragma once
// A network namespace of the test's own ("lyr-sock-<pid>"), deleted by name when it goes away.
// Code runs inside it on a helper thread that joined it with setns.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

extern char** environ;

namespace lyr::test {

class TestNetns {
 public:
  static constexpr const char* kIp = "/usr/sbin/ip";

  TestNetns() : name_("lyr-sock-" + std::to_string(::getpid())) {
    // A namespace left by an earlier process with the same pid would make "add" fail.
    run_quiet({kIp, "netns", "del", name_});
    ok_ = run_quiet({kIp, "netns", "add", name_}) == 0;
  }
  ~TestNetns() {
    if (ok_) run_quiet({kIp, "netns", "del", name_});
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs "ip -n <name> <args...>"; the exit status.
  int ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {kIp, "-n", name_});
    return run_quiet(args);
  }

  // The output of "ip -n <name> <args>" (fixed, shell-safe arguments only).
  std::string ip_output(const std::string& args) const {
    std::string out;
    const std::string cmd = std::string(kIp) + " -n " + name_ + " " + args;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  // Runs `body` on a thread inside the namespace; false when the thread could not join it.
  bool run_inside(const std::function<void()>& body) const {
    bool joined = false;
    std::thread worker([&] {
      const UniqueFd ns(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      joined = true;
      body();
    });
    worker.join();
    return joined;
  }

 private:
  static int run_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string name_;
  bool ok_ = false;
};

}  // namespace lyr::test
