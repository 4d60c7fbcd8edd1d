/*
 * Starts the server with posix_spawn and talks to it through files in a temporary folder: the
 * state goes in, while the port, the CA and a log with one JSON request on each line come out. The
 * constructor does not throw when the start fails, so a test has to check running() before it uses
 * the URL. SSL_CERT_FILE is set for the whole process and unset by the destructor, so keep only
 * one instance alive at a time.
 */
#pragma once
// The fake config server (tests/e2e/fake_config_server.py) as a child process on loopback, over
// HTTPS with a CA it makes at start. The test trusts that CA through SSL_CERT_FILE, steers the
// server by rewriting its state file, and reads back the requests it got.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_runner.hpp"

extern char** environ;

namespace vek::test {

class FakeConfigServer {
 public:
  explicit FakeConfigServer(const nlohmann::json& state = nlohmann::json::object()) {
    set_state(state);
    const std::string script = std::string(LYR_SOURCE_DIR) + "/tests/e2e/fake_config_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3",   script,    "--dir",
                                     dir_.path().string(), "--state", state_path()};
    std::vector<char*> args;
    // These pointers reach into the strings of argv, which must stay unchanged until the spawn
    // returns. The null added after them ends the list.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      // Marks that there is no child, so running() is false and the destructor neither signals nor
      // waits.
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_.path() / "port");
      // A missing or empty file fails the read and is tried again. After 20 seconds without a
      // number, port_ is still 0 and running() is false.
      if (in >> port_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
  }
  ~FakeConfigServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting collects the ended child, so no zombie stays behind and the process is gone before
      // dir_ is destroyed.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::unsetenv("SSL_CERT_FILE");
  }
  FakeConfigServer(const FakeConfigServer&) = delete;
  FakeConfigServer& operator=(const FakeConfigServer&) = delete;

  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

  void set_state(const nlohmann::json& state) {
    const std::string tmp = state_path() + ".tmp";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // rename swaps it in. A reader sees the old state or the new one, not half of it.
    std::ofstream(tmp) << state.dump();
    std::filesystem::rename(tmp, state_path());
  }
  nlohmann::json state() const {
    std::ifstream in(state_path());
    return nlohmann::json::parse(in);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    // With no log file yet, or just after clear_requests, the stream does not open and the list is
    // empty.
    std::ifstream in(dir_.path() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  void clear_requests() const { std::filesystem::remove(dir_.path() / "requests.jsonl"); }

 private:
  std::string state_path() const { return (dir_.path() / "state.json").string(); }

  lyr::test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vek::test
